# The program's sources, one list per folder of src/, for both builds. The folders are those of
# cmake/layers.txt; a file that has one form per platform is named once, with ${platform} in its
# name (posix or windows). The entry (src/main.cpp) and the endpoints (src/const/endpoints.cpp)
# are not listed: each program compiles them with its own definitions.
function(nerio_module_sources platform)
    set(s ${PROJECT_SOURCE_DIR}/src)
    set(u ${s}/util)
    set(NERIO_SOURCES_const ${s}/const/paths.cpp ${s}/const/paths_${platform}.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_util/base ${u}/base/error.cpp ${u}/base/log.cpp ${u}/base/url.cpp ${u}/base/size_text.cpp
        ${u}/base/json_text.cpp ${u}/base/text.cpp ${u}/base/failure_cause.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_util/platform ${u}/platform/fs.cpp ${u}/platform/fs_${platform}.cpp ${u}/platform/digest.cpp
        ${u}/platform/digest_${platform}.cpp ${u}/platform/crc32.cpp ${u}/platform/charset_${platform}.cpp
        ${u}/platform/own_program_${platform}.cpp ${u}/platform/replace.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_settings ${s}/settings/nerio_files.cpp ${s}/settings/store.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_encryption ${s}/encryption/codec.cpp ${s}/encryption/codec_${platform}.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_util/process ${u}/process/sablewing.cpp ${u}/process/sablewing_${platform}.cpp
        ${u}/process/nerio_control.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_util/remote ${u}/remote/http.cpp ${u}/remote/remote.cpp ${u}/remote/version_order.cpp
        ${u}/remote/remaining_time.cpp ${u}/remote/local_version.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_util/download ${u}/download/resume.cpp ${u}/download/multi_source.cpp
        ${u}/download/piece_writer.cpp ${u}/download/state_saver.cpp ${u}/download/transfer_loop.cpp
        ${u}/download/sourced_download.cpp ${u}/download/sourced_answer.cpp ${u}/download/sourced_split.cpp
        ${u}/download/batch_download.cpp ${u}/download/download.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_util/integrity ${u}/integrity/integrity.cpp ${u}/integrity/names.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_util/update ${u}/update/package.cpp ${u}/update/package_directory.cpp
        ${u}/update/update_lock.cpp ${u}/update/version_member.cpp ${u}/update/journal.cpp
        ${u}/update/difference_plan.cpp ${u}/update/difference_fetch.cpp ${u}/update/difference_update.cpp
        ${u}/update/update_flow.cpp ${u}/update/repair.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_console ${s}/console/console.cpp ${s}/console/terminal_${platform}.cpp ${s}/console/live.cpp
        ${s}/console/markdown.cpp ${s}/console/prompt.cpp ${s}/console/text.cpp ${s}/console/inert.cpp
        ${s}/console/widgets.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_cli ${s}/cli/check_command.cpp ${s}/cli/interrupt_${platform}.cpp ${s}/cli/nerio_cli.cpp
        ${s}/cli/settings_command.cpp ${s}/cli/update_install.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_component ${s}/component/home_screen.cpp ${s}/component/integrity_screen.cpp
        ${s}/component/settings_screen.cpp ${s}/component/log_sink.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_tui ${s}/tui/screens.cpp ${s}/tui/shell.cpp ${s}/tui/theme.cpp ${s}/tui/widgets.cpp
        ${s}/tui/input.cpp ${s}/tui/text_view.cpp PARENT_SCOPE)
    set(NERIO_SOURCES_. ${s}/app.cpp ${s}/app_${platform}.cpp PARENT_SCOPE)
endfunction()

# NERIO_MODULES: the folders in the order of cmake/layers.txt; NERIO_ARROWS_<folder>: the folders
# each may include. One owner for the arrows: the build links along them, and tools/layers checks
# every include against the same file.
function(nerio_read_layers)
    file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/layers.txt lines)
    set(modules)
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "#.*" "" line "${line}")
        if(NOT line MATCHES "^([^ :]+):(.*)$")
            continue()
        endif()
        set(module ${CMAKE_MATCH_1})
        separate_arguments(arrows UNIX_COMMAND "${CMAKE_MATCH_2}")
        list(APPEND modules ${module})
        set(NERIO_ARROWS_${module} ${arrows} PARENT_SCOPE)
    endforeach()
    set(NERIO_MODULES ${modules} PARENT_SCOPE)
endfunction()

# The library target of a folder: nerio_ and the folder's path with "_" for "/" ("." : nerio_app).
function(nerio_module_target module out)
    if(module STREQUAL ".")
        set(${out} nerio_app PARENT_SCOPE)
    else()
        string(REPLACE "/" "_" name "${module}")
        set(${out} nerio_${name} PARENT_SCOPE)
    endif()
endfunction()
