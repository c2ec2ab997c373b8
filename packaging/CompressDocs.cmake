# Runs inside CPack after the staging install: compresses every manual page and each
# changelog with gzip -9n, as Debian packages carry them.
foreach (stage IN ITEMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" "${CPACK_TEMPORARY_DIRECTORY}")
    if (NOT stage OR NOT IS_DIRECTORY "${stage}")
        continue()
    endif()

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
