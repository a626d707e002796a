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
// The command-line converter could not read its standard input.
inline constexpr int UnreadableInputError = 1002;

} // namespace vessaro
