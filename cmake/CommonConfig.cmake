# Settings every target of the project shares.
option(VESSARO_WERROR "Treat compiler warnings as errors (scripts/test turns this on)" OFF)

add_library(vessaro_common INTERFACE)
target_compile_features(vessaro_common INTERFACE cxx_std_20)
if(MSVC)
    target_compile_options(vessaro_common INTERFACE /W4 /permissive- /utf-8 /Zc:__cplusplus)
    if(VESSARO_WERROR)
        target_compile_options(vessaro_common INTERFACE /WX)
    endif()
else()
    # GNU and Clang
    target_compile_options(vessaro_common INTERFACE
        -Wall -Wextra -pedantic
        -Wnon-virtual-dtor -Woverloaded-virtual -Wimplicit-fallthrough -Wmissing-declarations
    )
    if(VESSARO_WERROR)
        target_compile_options(vessaro_common INTERFACE -Werror)
    endif()
endif()
target_compile_definitions(vessaro_common INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_CAST_FROM_BYTEARRAY
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_USE_QSTRINGBUILDER
    QT_NO_KEYWORDS
)
set(CMAKE_CXX_EXTENSIONS OFF)
