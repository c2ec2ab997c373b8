# Runs inside CPack after the staging install, before the package is made, and gives the
# staged files Debian's layout: programs stripped as dh_strip does (install(PROGRAMS)
# rules are not stripped by CPACK_STRIP_FILES), manual pages and each changelog
# compressed with gzip -9n; and the package's empty folder of trusted keys, which no
# install rule makes (an absolute destination would be made on the building machine).
foreach (stage IN ITEMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" "${CPACK_TEMPORARY_DIRECTORY}")
    if (NOT stage OR NOT IS_DIRECTORY "${stage}")
        continue()
    endif()

    if (IS_DIRECTORY "${stage}/usr")
        file (MAKE_DIRECTORY "${stage}/etc/vyn-device-updater/trusted-keys")
    endif()

    file (GLOB_RECURSE programs "${stage}/*/bin/*")

    foreach (program IN LISTS programs)
        if (NOT IS_SYMLINK "${program}")
            execute_process (COMMAND strip --strip-unneeded --remove-section=.comment --remove-section=.note "${program}"
                             RESULT_VARIABLE result)
            if (NOT result EQUAL 0)
                message (FATAL_ERROR "cannot strip ${program}")
            endif()
        endif()
    endforeach()

    file (GLOB_RECURSE pages "${stage}/*/share/man/*" "${stage}/*/share/doc/*/changelog")

    foreach (page IN LISTS pages)
        if (NOT page MATCHES "\\.gz$" AND NOT IS_SYMLINK "${page}")
            execute_process (COMMAND gzip -9nf "${page}" RESULT_VARIABLE result)
            if (NOT result EQUAL 0)
                message (FATAL_ERROR "cannot compress ${page}")
            endif()
        endif()
    endforeach()
endforeach()
