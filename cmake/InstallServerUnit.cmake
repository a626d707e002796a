# Run by `cmake --install` and CPack: writes vessaro-server's systemd unit and
# its /etc/default file for the prefix installed to. Set by the caller:
# vessaro_unit_template, vessaro_default_file, vessaro_unit_work_dir and
# vessaro_bindir (relative to the prefix).

# /usr's settings live in /etc, any other prefix's under the prefix, as
# GNUInstallDirs has it.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(VESSARO_SYSCONFDIR /etc)
else()
    set(VESSARO_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(VESSARO_BINDIR "${CMAKE_INSTALL_PREFIX}/${vessaro_bindir}")
string(REPLACE "//" "/" VESSARO_BINDIR "${VESSARO_BINDIR}")

# One folder per destination, so that two installs at once (cpack and a
# test, say) do not write the same file.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(unit "${vessaro_unit_work_dir}/${destination}/vessaro-server.service")
configure_file("${vessaro_unit_template}" "${unit}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES "${unit}")
file(INSTALL DESTINATION "${VESSARO_SYSCONFDIR}/default" TYPE FILE RENAME vessaro-server
     FILES "${vessaro_default_file}")
