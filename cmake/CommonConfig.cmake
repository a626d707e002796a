# Settings every target of the project shares.
add_library(vessaro_common INTERFACE)
target_compile_features(vessaro_common INTERFACE cxx_std_20)
target_compile_options(vessaro_common INTERFACE -Wall -Wextra -pedantic)
target_compile_definitions(vessaro_common INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_USE_QSTRINGBUILDER
    QT_NO_KEYWORDS
)
set(CMAKE_CXX_EXTENSIONS OFF)
