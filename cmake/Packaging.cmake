# What `cmake --install` puts in place, and the two Debian packages that CPack
# makes of it (`cpack -G DEB` in the build dir): vessaro (component client)
# and vessaro-server (component server). README, "Debian packages".
include(GNUInstallDirs)

set(vessaro_debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(vessaro_generated_dir ${CMAKE_BINARY_DIR}/packaging)

# Debian wants man pages and the Debian changelog compressed, without a time
# stamp in the gzip header so that two builds give the same package.
find_program(VESSARO_GZIP gzip REQUIRED)
function(vessaro_gzip source output)
    execute_process(COMMAND ${VESSARO_GZIP} -9 -n -c ${source} OUTPUT_FILE ${output} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "Cannot compress ${source}")
    endif()
endfunction()
file(MAKE_DIRECTORY ${vessaro_generated_dir})

# A man page of docs/man, with the project's version in its title line.
function(vessaro_man_page page output_var)
    configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.in ${vessaro_generated_dir}/man/${page} @ONLY)
    vessaro_gzip(${vessaro_generated_dir}/man/${page} ${vessaro_generated_dir}/${page}.gz)
    set(${output_var} ${vessaro_generated_dir}/${page}.gz PARENT_SCOPE)
endfunction()

# changelog.Debian.gz rather than changelog.gz: the name for a changelog of
# the packaging rather than of the program.
set(debian_changelog ${vessaro_generated_dir}/changelog.Debian.gz)
vessaro_gzip(${vessaro_debian_dir}/changelog ${debian_changelog})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vessaro_debian_dir}/changelog)

function(vessaro_install_package_docs package component)
    install(FILES ${vessaro_debian_dir}/copyright ${debian_changelog}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    install(FILES ${vessaro_debian_dir}/${package}/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package} COMPONENT ${component})
endfunction()

# The window and the command-line client.
if(TARGET vessaro)
    install(TARGETS vessaro vessaro-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/vessaro.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/vessaro.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps COMPONENT client)
    foreach(page vessaro.1 vessaro-cli.1)
        vessaro_man_page(${page} page_gz)
        install(FILES ${page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
    endforeach()
    vessaro_install_package_docs(vessaro client)
endif()

# The service. Its unit and /etc/default file name the prefix installed to,
# which `cmake --install --prefix P` sets only at install time: they are
# written then, by cmake/InstallServerUnit.cmake.
if(TARGET vessaro-server)
    install(TARGETS vessaro-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
    install(CODE "
        set(vessaro_unit_template \"${PROJECT_SOURCE_DIR}/service/dist/vessaro-server.service.in\")
        set(vessaro_default_file \"${PROJECT_SOURCE_DIR}/service/dist/vessaro-server.default\")
        set(vessaro_unit_work_dir \"${vessaro_generated_dir}/unit\")
        set(vessaro_bindir \"${CMAKE_INSTALL_BINDIR}\")
        include(\"${PROJECT_SOURCE_DIR}/cmake/InstallServerUnit.cmake\")
    " COMPONENT server)
    install(FILES ${PROJECT_SOURCE_DIR}/service/dist/vessaro-server.sysusers
            DESTINATION lib/sysusers.d RENAME vessaro-server.conf COMPONENT server)
    # Written at build time from the program's settings (service/CMakeLists.txt).
    install(FILES ${vessaro_server_man_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
    install(FILES ${PROJECT_SOURCE_DIR}/service/dist/nginx-vessaro.conf
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vessaro-server/examples COMPONENT server)
    vessaro_install_package_docs(vessaro-server server)
endif()

# The packages. The maintainer is the one of the latest changelog entry, so
# that the two never disagree.
file(STRINGS ${vessaro_debian_dir}/changelog changelog_head LIMIT_COUNT 1)
file(STRINGS ${vessaro_debian_dir}/changelog changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
set(debian_release 1)
if(NOT changelog_head MATCHES "^vessaro \\(${PROJECT_VERSION}-${debian_release}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog must begin with an entry for "
                        "${PROJECT_VERSION}-${debian_release}, the version of the packages")
endif()
string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" debian_maintainer "${changelog_trailer}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vessaro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${debian_maintainer}")
# The install scripts see the real prefix (/usr), not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${debian_release})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${debian_maintainer}")
set(CPACK_DEBIAN_PACKAGE_SOURCE vessaro)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps, named as Debian names them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME vessaro)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
# Qt finds its platform plugin at run time, out of dpkg-shlibdeps' sight.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "ca-certificates, fonts-arphic-uming | fonts-noto-cjk")
# CPack indents the lines after the first (the extended description).
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "shortens long web addresses in bulk
Vessaro sends each http or https line of a list to a URL-shortening service
and shows the short URLs, one per line, in a small Chinese-language window.
vessaro-cli does the same for scripts, from files or standard input.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vessaro-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION web)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "nginx, postgresql")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${vessaro_debian_dir}/vessaro-server/conffiles
    ${vessaro_debian_dir}/vessaro-server/postinst
    ${vessaro_debian_dir}/vessaro-server/prerm
    ${vessaro_debian_dir}/vessaro-server/postrm)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "self-hostable URL-shortening service for Vessaro
vessaro-server hands out short URLs to the Vessaro clients and redirects
them, keeping the links in SQLite or PostgreSQL. It runs as a hardened
systemd service under its own system user, on loopback behind nginx.")

include(CPack)
