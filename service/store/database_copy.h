#pragma once

// `vessaro-server copy`: every row the service keeps (links, key digests,
// visit counts, blocks, visits per day) from one store into another, then
// both read again and compared.

#include "store/admin_store.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vessaro::server {

struct TableSummary
{
    std::string table;
    std::int64_t rows = 0;
    std::string checksum; // hex; the same for the same rows in any order
};

// Rows of every copied table, counted and summed in one canonical form, the
// same on both engines.
std::vector<TableSummary> summarise(AdminStore &store);

// Copies in batches; rows already there are replaced, so a rerun after a
// failure (or on a copy made earlier) ends with the same contents. progress
// is told each table's rows as they go.
void copyRows(AdminStore &from, AdminStore &to,
    const std::function<void(const std::string &table, std::int64_t rows)> &progress = {});

} // namespace vessaro::server
