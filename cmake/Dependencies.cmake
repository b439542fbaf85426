# Every library comes from Debian's packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

if(OMBRIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(OMBRIX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# GModule's flags ask every program to export all its names (for GtkBuilder's signal look-up,
# which the program does not use). An executable that exports them lets a library's calls bind
# to the program's own copies of shared inline code; the program exports nothing.
foreach(target GTK3 WEBKIT LIBSECRET LIBNOTIFY APPINDICATOR)
  get_target_property(options PkgConfig::${target} INTERFACE_LINK_OPTIONS)
  if(options)
    list(REMOVE_ITEM options "-Wl,--export-dynamic" "-rdynamic")
    set_target_properties(PkgConfig::${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
  endif()
endforeach()

# The status item's library is optional at run time: the platform layer opens it when the item is
# made and runs on without the item where it cannot (gtk_menus.cpp). Its soname comes from the
# library the build compiles against.
find_library(OMBRIX_INDICATOR_LIBRARY NAMES ayatana-appindicator3 REQUIRED)
execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${OMBRIX_INDICATOR_LIBRARY} OUTPUT_VARIABLE indicator_dump
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT indicator_dump MATCHES "SONAME +([^ \n]+)")
  message(FATAL_ERROR "status item: ${OMBRIX_INDICATOR_LIBRARY} names no soname")
endif()
set(OMBRIX_INDICATOR_SONAME ${CMAKE_MATCH_1})
