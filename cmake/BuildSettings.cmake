# Values compiled into the program. Whoever ships a build sets them, e.g.
#   cmake -DVESSARO_API_HOST=api.example.net -DVESSARO_APP_KEY=0123456789 ...
# The defaults point at a local test service and at reserved example domains.

set(VESSARO_API_HOST "127.0.0.1:8080" CACHE STRING
    "Host (optionally https:// before it, :port after it) of the URL-shortening service")
set(VESSARO_APP_KEY "1234567890" CACHE STRING
    "Application key sent to the URL-shortening service: ten decimal digits")
set(VESSARO_CONNECT_TIMEOUT_S 15 CACHE STRING
    "Seconds to wait for a connection to the service")
set(VESSARO_STALL_TIMEOUT_S 30 CACHE STRING
    "Seconds without a single byte from the service before a request is given up")

set(VESSARO_GUIDE_HOST "guide.example.com" CACHE STRING
    "Shopping-guide site: the sample input and the panel's guide links")
set(VESSARO_PLATFORM_HOST "www.example.com" CACHE STRING "Shopping platform's main site")
set(VESSARO_RANKING_HOST "top.example.com" CACHE STRING "Shopping platform's ranking site")
set(VESSARO_SEARCH_HOST "search.example.com" CACHE STRING "Shopping platform's search site")
set(VESSARO_SHOPDIR_HOST "shops.example.net" CACHE STRING "Shop-directory site")
set(VESSARO_CHANNEL_PID "mm_10000001_0_0" CACHE STRING "Placement id of the channel link")
set(VESSARO_RANKING_PID "mm_10000002_0_0" CACHE STRING "Placement id of the ranking link")
set(VESSARO_SHOPDIR_PID "mm_10000003_0_0" CACHE STRING "Placement id of the shop-directory link")
set(VESSARO_SEARCH_PID "mm_10000004_0_0" CACHE STRING "Placement id of the platform search")
set(VESSARO_GUIDE_OID "100001" CACHE STRING "Affiliate id at the shopping-guide site (decimal)")
set(VESSARO_GUIDE_GSID "200001" CACHE STRING "Second affiliate id at the shopping-guide site (decimal)")

include(${CMAKE_CURRENT_LIST_DIR}/SettingsChecks.cmake)
vessaro_is_app_key(key_ok "${VESSARO_APP_KEY}")
if(NOT key_ok)
    # The key itself is never repeated in a message.
    message(FATAL_ERROR "VESSARO_APP_KEY must be ${VESSARO_APP_KEY_RULE}")
endif()
vessaro_is_api_host(api_host_ok "${VESSARO_API_HOST}")
if(NOT api_host_ok)
    message(FATAL_ERROR "VESSARO_API_HOST must be ${VESSARO_API_HOST_RULE}: \"${VESSARO_API_HOST}\"")
endif()
foreach(host_var VESSARO_GUIDE_HOST VESSARO_PLATFORM_HOST VESSARO_RANKING_HOST
                 VESSARO_SEARCH_HOST VESSARO_SHOPDIR_HOST)
    vessaro_is_host(host_ok "${${host_var}}")
    if(NOT host_ok)
        message(FATAL_ERROR "${host_var} must be ${VESSARO_HOST_RULE}: \"${${host_var}}\"")
    endif()
endforeach()
foreach(id_var VESSARO_GUIDE_OID VESSARO_GUIDE_GSID VESSARO_CONNECT_TIMEOUT_S VESSARO_STALL_TIMEOUT_S)
    if(NOT ${id_var} MATCHES "^[0-9]+$")
        message(FATAL_ERROR "${id_var} must be a decimal number")
    endif()
endforeach()
foreach(pid_var VESSARO_CHANNEL_PID VESSARO_RANKING_PID VESSARO_SHOPDIR_PID VESSARO_SEARCH_PID)
    if(NOT ${pid_var} MATCHES "^[A-Za-z0-9_.-]+$")
        message(FATAL_ERROR "${pid_var} may hold only letters, digits, '_', '.' and '-'")
    endif()
endforeach()

set(VESSARO_PARALLEL 1 CACHE STRING
    "Requests under way at once, 1 to 256 (1: one request after another)")
set(VESSARO_TOTAL_TIMEOUT_S 60 CACHE STRING
    "Seconds one request may take in all, from connecting to the last byte")
if(NOT VESSARO_PARALLEL MATCHES "^([1-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-6])$")
    message(FATAL_ERROR "VESSARO_PARALLEL must be a whole number from 1 to 256")
endif()
if(NOT VESSARO_TOTAL_TIMEOUT_S MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "VESSARO_TOTAL_TIMEOUT_S must be a positive whole number")
endif()

# One header per library that uses the settings, so that none compiles in
# another's values: the engine knows nothing of the panel's affiliate ids.
foreach(part engine window panel)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/settings/${part}_build_settings.h.in
                   ${CMAKE_BINARY_DIR}/generated/${part}/${part}_build_settings.h @ONLY)
    add_library(vessaro_${part}_build_settings INTERFACE)
    target_include_directories(vessaro_${part}_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated/${part})
endforeach()
