# The checks of the settings that name a host or the application key. The
# program applies the same rule at start-up (shortening/service_settings.cpp),
# so a value that configures also starts. A whole value must match: CMake's $
# matches only at the very end, never before a final line feed.

set(VESSARO_HOST_RULE "a host name or an IPv6 address in brackets, optionally followed by :port with a port from 1 to 65535 (e.g. api.example.net, 127.0.0.1:8080, [::1]:8080)")
set(VESSARO_API_HOST_RULE "${VESSARO_HOST_RULE}, optionally after http:// or https:// (e.g. https://s.example.com); without a scheme the client speaks plain HTTP")
set(VESSARO_APP_KEY_RULE "exactly ten decimal digits")

# Sets out to TRUE when value is a host the program accepts, else FALSE.
function(vessaro_is_host out value)
    set(ok FALSE)
    if(value MATCHES "^([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\\])(:([0-9]+))?$")
        set(ok TRUE)
        if(CMAKE_MATCH_2)
            set(port "${CMAKE_MATCH_3}")
            if(NOT port MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$" OR port GREATER 65535)
                set(ok FALSE)
            endif()
        endif()
    endif()
    set(${out} ${ok} PARENT_SCOPE)
endfunction()

# Sets out to TRUE when value is a host the program accepts for the API,
# optionally after http:// or https:// (letters in any case).
function(vessaro_is_api_host out value)
    # Not REGEX REPLACE: it matches ^ again after each replacement.
    set(host "${value}")
    if(value MATCHES "^[Hh][Tt][Tt][Pp][Ss]?://(.*)$")
        set(host "${CMAKE_MATCH_1}")
    endif()
    vessaro_is_host(ok "${host}")
    set(${out} ${ok} PARENT_SCOPE)
endfunction()

# Sets out to TRUE when value is an application key the program accepts.
function(vessaro_is_app_key out value)
    if(value MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()
