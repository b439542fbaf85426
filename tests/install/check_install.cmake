# In: BUILD_DIR, APP_ID, WORK_DIR.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/install root")  # a space, as in a user's own folder
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${out}")
endif()

set(entry "${prefix}/share/applications/${APP_ID}.desktop")
set(folder "${prefix}/lib/ombrix-desktop")
foreach(f "${prefix}/bin/ombrix-desktop" "${entry}" "${prefix}/share/icons/hicolor/128x128/apps/${APP_ID}.png"
          "${folder}/ombrix-desktop" "${folder}/.ombrix-desktop-install"
          "${folder}/webext/libombrix-webext.so")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The program lives in a folder of its own that the updater may replace; bin/ holds a link.
if(NOT IS_SYMLINK "${prefix}/bin/ombrix-desktop")
  message(FATAL_ERROR "bin/ombrix-desktop is not a link")
endif()
file(READ_SYMLINK "${prefix}/bin/ombrix-desktop" target)
if(NOT target STREQUAL "../lib/ombrix-desktop/ombrix-desktop")
  message(FATAL_ERROR "bin/ombrix-desktop links to ${target}")
endif()

file(STRINGS "${entry}" lines)
foreach(want "MimeType=x-scheme-handler/ombrix;" "Exec=\"${prefix}/bin/ombrix-desktop\" %u" "Name=OmbrixPA")
  if(NOT want IN_LIST lines)
    message(FATAL_ERROR "desktop entry lacks '${want}':\n${lines}")
  endif()
endforeach()

execute_process(COMMAND desktop-file-validate "${entry}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate: ${out}")
endif()

# The desktop's own lookup, confined to the scratch prefix, names the entry as the handler.
file(MAKE_DIRECTORY "${WORK_DIR}/empty")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "XDG_DATA_DIRS=${prefix}/share" "XDG_DATA_HOME=${WORK_DIR}/empty"
                        "XDG_CONFIG_HOME=${WORK_DIR}/empty" "XDG_CONFIG_DIRS=${WORK_DIR}/empty" LC_ALL=C
                        gio mime x-scheme-handler/ombrix
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT out MATCHES "Default application for [^:]*x-scheme-handler/ombrix[^:]*: ${APP_ID}\\.desktop")
  message(FATAL_ERROR "the ombrix scheme is not handled by the installed entry: ${out}")
endif()

# The development build's stand-in driver never reaches an install.
file(GLOB_RECURSE stray "${prefix}/*cua-driver*")
if(stray)
  message(FATAL_ERROR "a stand-in was installed: ${stray}")
endif()
