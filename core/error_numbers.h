#pragma once

// Every error number the program gives on its own, beside libcurl's CURLE_*
// codes, which transport failures carry as they are. Our own numbers start at
// 1000, above every libcurl code (shortening/web_fetch.cpp asserts that at
// compile time). Two conditions that libcurl also knows keep libcurl's number,
// so that the same failure always shows the same number.

namespace vessaro {

// The reply body was larger than the limit; libcurl's CURLE_FILESIZE_EXCEEDED.
inline constexpr int ReplyTooLargeError = 63;
// The request was given up because the program asked it to; libcurl's CURLE_ABORTED_BY_CALLBACK.
inline constexpr int CancelledError = 42;

// Where our own numbers begin.
inline constexpr int FirstOwnError = 1000;
// An exception that was not a vessaro::Error left an event handler.
inline constexpr int UnexpectedError = 1000;
// The service host or the application key is malformed.
inline constexpr int BadSettingError = 1001;
// The service refused the application key (HTTP 401 or 403).
inline constexpr int KeyRefusedError = 1101;
// The service stayed busy (HTTP 429 or 503) through every try of a line.
inline constexpr int ServiceBusyError = 1102;
// The input is not UTF-8 text, or cannot be read.
inline constexpr int BadInputError = 1103;
// The command line is not understood (an unknown option, a value out of range).
inline constexpr int BadUsageError = 1104;
// The results cannot be written to standard output.
inline constexpr int OutputFailedError = 1105;

} // namespace vessaro
