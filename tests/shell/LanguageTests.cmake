# Tests of the language files, the settings file and the language choice.
updater_add_test (language_files_tests SOURCES shell/LanguageFilesTests.cpp LABELS core)
updater_add_test (language_settings_tests SOURCES shell/LanguageSettingsTests.cpp LABELS core)

# The settings tests start this small program under a given system locale (a child
# process with its own environment), as the updater would start on that system.
add_executable (language_probe shell/LanguageProbe.cpp)
target_link_libraries (language_probe PRIVATE updater_core)

# Compiled locales for those starts, built from glibc's locale sources (Debian package
# "locales") into the build folder and reached through LOCPATH, so the machine's own
# locale setup is neither needed nor changed. glibc has no Macao locale; the tests
# carry one of their own.
set (UPDATER_TEST_LOCALE_DIR "${CMAKE_CURRENT_BINARY_DIR}/locales")
set (updater_test_locale_files)

foreach (name zh_CN zh_TW zh_HK zh_SG de_DE zh_MO)
    set (source "${name}")
    set (source_file)

    if (name STREQUAL "zh_MO")
        set (source "${CMAKE_CURRENT_LIST_DIR}/locales/zh_MO")
        set (source_file "${source}")
    endif()

    set (output "${UPDATER_TEST_LOCALE_DIR}/${name}.UTF-8")
    add_custom_command (OUTPUT "${output}/LC_ADDRESS"
                        COMMAND ${CMAKE_COMMAND} -E make_directory "${UPDATER_TEST_LOCALE_DIR}"
                        COMMAND localedef -i "${source}" -f UTF-8 "${output}"
                        DEPENDS ${source_file}
                        COMMENT "Compiling the ${name}.UTF-8 locale for the tests"
                        VERBATIM)
    list (APPEND updater_test_locale_files "${output}/LC_ADDRESS")
endforeach()

add_custom_target (updater_test_locales DEPENDS ${updater_test_locale_files})

add_dependencies (language_settings_tests language_probe updater_test_locales)
target_compile_definitions (language_settings_tests PRIVATE
                            UPDATER_LANGUAGE_PROBE="$<TARGET_FILE:language_probe>"
                            UPDATER_TEST_LOCALE_DIR="${UPDATER_TEST_LOCALE_DIR}")

# The folder the file dialog starts in, and one instance per user.
updater_add_test (last_folder_tests SOURCES shell/LastFolderTests.cpp LIBS updater_gui LABELS core)
updater_add_test (single_instance_tests SOURCES shell/SingleInstanceTests.cpp LIBS updater_gui LABELS core threads)
