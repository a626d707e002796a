#pragma once

// Long URLs as a person reads them, the way a browser's address bar shows
// them: international host names in their own script, percent-encoded
// UTF-8 as its characters. Only for showing: what is stored, compared and
// redirected to stays the serialisation.

#include <string>
#include <string_view>

namespace vessaro::url {

// A serialised http(s) URL with xn-- labels that are valid UTS #46 names
// shown in Unicode, and %XX sequences that spell UTF-8 decoded, except
// where a character would hide or change what the URL says: ASCII (every
// delimiter, space and control stays encoded), controls, bidi and other
// format characters, spaces and separators, unassigned and private-use code
// points, and look-alikes of '/', '?', '#' and '@'. Invalid UTF-8 stays
// encoded.
std::string addressBarText(std::string_view href);

// What a person typed, as it stands in a serialised URL: every byte outside
// ASCII percent-encoded in upper case, as the URL parser writes it, so that
// a search for "café" finds ".../caf%C3%A9".
std::string storedUrlText(std::string_view typed);

} // namespace vessaro::url
