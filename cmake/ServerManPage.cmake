# Run at build time, once vessaro-server is built: writes its man page with
# the OPTIONS entries the program prints from its settings table (the table
# --help reads too), so that page and program cannot disagree. Set by the
# caller: server, template, page, gzip_program, gzipped, PROJECT_VERSION.
execute_process(COMMAND "${server}" --help-man OUTPUT_VARIABLE VESSARO_SERVER_OPTIONS RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR VESSARO_SERVER_OPTIONS STREQUAL "")
    message(FATAL_ERROR "${server} --help-man failed (${status})")
endif()
string(STRIP "${VESSARO_SERVER_OPTIONS}" VESSARO_SERVER_OPTIONS)
configure_file("${template}" "${page}" @ONLY)
# No time stamp in the gzip header, so that two builds give the same package.
execute_process(COMMAND "${gzip_program}" -9 -n -c "${page}" OUTPUT_FILE "${gzipped}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "Cannot compress ${page}")
endif()
