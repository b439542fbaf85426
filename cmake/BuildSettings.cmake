# Values fixed at build time. They are checked here, when CMake configures, and generated into
# one header (ombrix/build_settings.hpp) together with every constant that must equal them.

set(OMBRIX_SETTINGS_FILE "" CACHE FILEPATH "A CMake file that sets the build settings (the dev preset uses the one made by scripts/setup)")
if(OMBRIX_SETTINGS_FILE)
  if(NOT EXISTS "${OMBRIX_SETTINGS_FILE}")
    message(FATAL_ERROR "build settings: ${OMBRIX_SETTINGS_FILE} is missing; run scripts/setup first")
  endif()
  include("${OMBRIX_SETTINGS_FILE}")
endif()

set(OMBRIX_APP_ID "com.ombrix.desktop" CACHE STRING "Application identifier, reverse-domain form")
set(OMBRIX_SERVICE_ORIGIN "" CACHE STRING "Service origin: https, no path, no trailing slash")
set(OMBRIX_UPDATE_HOST "" CACHE STRING "Update host (host or host:port); the manifest is https://HOST/desktop/latest.json")
set(OMBRIX_UPDATER_PUBKEY "" CACHE STRING "Minisign public key: Base64 of the two-line public-key file (152 characters)")
set(OMBRIX_DESKTOP_DIRECTIVE_PUBKEY "" CACHE STRING "Ed25519 directive verifying key: 44 characters of padded Base64")
set(OMBRIX_EXTRA_CA_FILE "" CACHE FILEPATH "Extra trusted CA certificate (development and tests only; empty in a release build)")
option(OMBRIX_RELEASE "Release build: refuses development-only settings" OFF)

set(OMBRIX_VERSION "${PROJECT_VERSION}")
include(${CMAKE_CURRENT_LIST_DIR}/CheckBuildSettings.cmake)

set(OMBRIX_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in"
               "${OMBRIX_GENERATED_DIR}/ombrix/build_settings.hpp" @ONLY)
message(STATUS "build settings: ${OMBRIX_APP_ID} on ${OMBRIX_SERVICE_ORIGIN}")
