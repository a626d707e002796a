/*
 * Walks the copied tables page by page, either to copy them between stores or to reduce each to a
 * row count and a checksum that can be compared across stores. Each page starts after the primary
 * key of the last row read, and a page shorter than kBatchRows ends the table: 4000 rows take
 * three reads, of 2000, 2000 and 0.
 */
#include "store/database_copy.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <memory>

namespace vessaro::server {

namespace {

constexpr int kBatchRows = 2000;

struct DigestDeleter
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Rows length-prefixed, so that no two different rows read alike; each
// row's digest added into the sum lane by lane, so that the engines' orders
// (collations differ) do not matter.
void feed(const Row &row, std::array<std::uint64_t, 4> &sum)
{
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> owner(EVP_MD_CTX_new());
    EVP_MD_CTX *ctx = owner.get();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (const auto &value : row) {
        // A null reads as "-:" and an empty string as "0:", so the two stay distinct; "ab" reads
        // as "2:ab".
        const std::string head = value ? std::to_string(value->size()) + ":" : std::string("-:");
        EVP_DigestUpdate(ctx, head.data(), head.size());
        if (value)
            EVP_DigestUpdate(ctx, value->data(), value->size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    for (std::size_t lane = 0; lane < sum.size(); ++lane) {
        // Eight bytes, highest first, whatever the machine's byte order; the 32 bytes of SHA-256
        // fill the four lanes exactly, and the sums wrap modulo 2^64.
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 8; ++i)
            v = (v << 8) | digest[lane * 8 + i];
        sum[lane] += v;
    }
}

// Relies on the shape listing its key columns first: visits_daily gives (code, day), the other
// tables one column.
std::optional<Row> keyOf(CopiedTable table, const Row &row)
{
    return Row(row.begin(), row.begin() + shapeOf(table).key_columns);
}

} // namespace

std::vector<TableSummary> summarise(AdminStore &store)
{
    std::vector<TableSummary> summaries;
    for (CopiedTable table : kCopiedTables) {
        std::array<std::uint64_t, 4> sum {};
        TableSummary summary { shapeOf(table).name, 0, {} };
        std::optional<Row> after;
        for (;;) {
            const std::vector<Row> rows = store.readRows(table, after, kBatchRows);
            for (const Row &row : rows)
                feed(row, sum);
            summary.rows += std::int64_t(rows.size());
            if (rows.size() < std::size_t(kBatchRows))
                break;
            after = keyOf(table, rows.back());
        }
        char hex[20];
        for (const std::uint64_t lane : sum) {
            // Padding to 16 digits keeps leading zeros, so the four lanes always make 64
            // characters.
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(lane));
            summary.checksum += hex;
        }
        summaries.push_back(std::move(summary));
    }
    return summaries;
}

// Each page is a transaction of its own, so a failure leaves the earlier pages in place; a new run
// starts over and replaces them.
void copyRows(AdminStore &from, AdminStore &to,
    const std::function<void(const std::string &table, std::int64_t rows)> &progress)
{
    for (CopiedTable table : kCopiedTables) {
        std::optional<Row> after;
        std::int64_t copied = 0;
        for (;;) {
            const std::vector<Row> rows = from.readRows(table, after, kBatchRows);
            // An empty page is passed on too, so progress is called at least once for each table.
            to.writeRows(table, rows);
            copied += std::int64_t(rows.size());
            if (progress)
                progress(shapeOf(table).name, copied);
            if (rows.size() < std::size_t(kBatchRows))
                break;
            after = keyOf(table, rows.back());
        }
    }
    to.afterCopy();
}

} // namespace vessaro::server
