#pragma once

// The numbered errors of the API. Every error reply is
// {"error":{"code":<code>,"message":"<message>"}} with the given HTTP status.
// The README lists the numbers; append, never renumber.

#include <string>

namespace vessaro::server {

struct ApiError
{
    int status;
    int code;
    std::string message;
};

// One line per error, as the table it is.
// clang-format off
namespace errors {
// 400: the long URL
inline ApiError urlMissing() { return {400, 10, "The url_long parameter is missing or empty."}; }
inline ApiError urlNotHttp() { return {400, 11, "The long URL must be an absolute http or https URL."}; }
inline ApiError urlNoHost() { return {400, 12, "The long URL has no host."}; }
inline ApiError urlTooLong() { return {400, 13, "The long URL is longer than 4096 bytes once normalised."}; }
inline ApiError urlBadCharacters() { return {400, 14, "The long URL contains control characters, tabs or line feeds."}; }
inline ApiError urlUserInfo() { return {400, 15, "The long URL must not contain a user name or password."}; }
inline ApiError urlOwnHost() { return {400, 16, "The long URL points at this service itself."}; }
inline ApiError urlBadHost() { return {400, 17, "The long URL's host name is not valid."}; }
inline ApiError urlMalformed() { return {400, 18, "The long URL is not a well-formed URL."}; }
inline ApiError badRequest() { return {400, 19, "The request could not be understood."}; }
// 403: the key
inline ApiError keyMissing() { return {403, 20, "The source parameter (the application key) is missing."}; }
inline ApiError keyUnknown() { return {403, 21, "The application key is not known."}; }
inline ApiError keyRevoked() { return {403, 22, "The application key has been revoked."}; }
// 404, 405, 410, 413, 414
inline ApiError notFound() { return {404, 30, "There is nothing at this path."}; }
inline ApiError linkNotFound() { return {404, 31, "This key has no link with that code."}; }
inline ApiError linkDisabled() { return {410, 32, "This link was disabled by the service's operator."}; }
inline ApiError linkEnded() { return {410, 33, "This link has ended: its time is over or it had all the visits it was made for."}; }
// Not 403: clients take a 403 for a refused key and stop their whole list.
// A blocked host is 422: the request and the key are sound, this one URL is not taken.
inline ApiError hostBlocked() { return {422, 24, "Links to this host are not accepted here."}; }
inline ApiError linkTakenDown() { return {410, 25, "The link for this long URL was taken down by the service's operator; it is not given out again."}; }
inline ApiError methodNotAllowed() { return {405, 40, "This method is not allowed here."}; }
inline ApiError requestTooLarge() { return {413, 41, "The request is too large."}; }
inline ApiError targetTooLong() { return {414, 42, "The request URL is too long."}; }
// 429: rates
inline ApiError rateExceeded() { return {429, 50, "This key has sent too many requests; try again later."}; }
inline ApiError tooManyKeyFailures()
{
    return {429, 51, "Too many requests with a wrong key came from this address; try again later."};
}
inline ApiError tooManyKeyFailuresInAll()
{
    return {429, 52, "Too many requests with a wrong key reached the service; try again later."};
}
// 400, 409: a link's own name and end (optional parameters of shorten)
inline ApiError aliasMalformed() { return {400, 70, "The alias must be 3 to 64 of the characters A-Z, a-z, 0-9, _ and -."}; }
inline ApiError aliasReserved() { return {400, 71, "The alias is the name of one of the service's own paths."}; }
inline ApiError aliasTaken() { return {409, 72, "The alias is taken by a link to another URL."}; }
inline ApiError expiresMalformed() { return {400, 73, "expires must be a UTC time as RFC 3339 writes it, e.g. 2027-01-31T12:00:00Z."}; }
inline ApiError expiresPast() { return {400, 74, "expires is not in the future."}; }
inline ApiError maxVisitsMalformed() { return {400, 75, "max_visits must be a whole number from 1."}; }
// 5xx
inline ApiError storeUnavailable() { return {503, 60, "The link store is unavailable; try again later."}; }
inline ApiError internal() { return {500, 62, "The service failed on this request."}; }
inline ApiError tooManyConnections() { return {503, 63, "The service has too many connections open; try again later."}; }
} // namespace errors
// clang-format on

} // namespace vessaro::server
