# Deployment values compiled into the client. Override any of them with -D.
set(LUNVAR_CLIENT_CERT_FILE "" CACHE FILEPATH
    "PEM certificate presented by the client; its public key is the one every tunnel server must present")
set(LUNVAR_CLIENT_KEY_FILE "" CACHE FILEPATH
    "PEM file with the unencrypted PKCS #8 private key of LUNVAR_CLIENT_CERT_FILE")
set(LUNVAR_SERVER_HOST_NOVIP "novip.lunvar.example" CACHE STRING "Host of the standard tunnel server")
set(LUNVAR_SERVER_HOST_VIP1 "vip1.lunvar.example" CACHE STRING "Host of the first VIP tunnel server")
set(LUNVAR_SERVER_HOST_VIP2 "vip2.lunvar.example" CACHE STRING "Host of the second VIP tunnel server")
set(LUNVAR_SERVER_HOST_VIP3 "vip3.lunvar.example" CACHE STRING "Host of the third VIP tunnel server")
set(LUNVAR_API_HOST "api.lunvar.example" CACHE STRING "Host[:port] of the management service")
set(LUNVAR_CONSOLE_URL "https://console.lunvar.example/" CACHE STRING "Management console address")
set(LUNVAR_DOCS_URL "https://docs.lunvar.example/" CACHE STRING "Documentation site address")
set(LUNVAR_APP_ID "lunvar_client_desk" CACHE STRING "Application identifier known to the update service")
set(LUNVAR_UPDATE_KEY "LvDk0update0client0key0000000001" CACHE STRING
    "32-character update client key sent in the user_id header")
set(LUNVAR_VERSION "1.0.0" CACHE STRING "Client version")
set(LUNVAR_INSTANCE_ID "example.lunvar.desk" CACHE STRING "Reverse-domain single-instance identifier")

string(LENGTH "${LUNVAR_UPDATE_KEY}" _key_len)
if(NOT _key_len EQUAL 32)
  message(FATAL_ERROR "LUNVAR_UPDATE_KEY must be 32 characters long")
endif()

# Without a given certificate, a development pair is made once per build tree
# (never committed); the substitute tunnel server presents the same files.
if(LUNVAR_CLIENT_CERT_FILE STREQUAL "" OR LUNVAR_CLIENT_KEY_FILE STREQUAL "")
  set(_devdir "${CMAKE_BINARY_DIR}/devcert")
  set(LUNVAR_CERT_PEM_FILE "${_devdir}/client-cert.pem")
  set(LUNVAR_KEY_PEM_FILE "${_devdir}/client-key.pem")
  if(NOT EXISTS "${LUNVAR_CERT_PEM_FILE}" OR NOT EXISTS "${LUNVAR_KEY_PEM_FILE}")
    file(MAKE_DIRECTORY "${_devdir}")
    find_program(OPENSSL_BIN openssl REQUIRED)
    execute_process(
      COMMAND "${OPENSSL_BIN}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
              -nodes -days 3650 -subj "/CN=lunvar-dev-tunnel"
              -keyout "${LUNVAR_KEY_PEM_FILE}" -out "${LUNVAR_CERT_PEM_FILE}"
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "could not generate the development certificate: ${_err}")
    endif()
    message(STATUS "Generated development certificate in ${_devdir}")
  endif()
else()
  set(LUNVAR_CERT_PEM_FILE "${LUNVAR_CLIENT_CERT_FILE}")
  set(LUNVAR_KEY_PEM_FILE "${LUNVAR_CLIENT_KEY_FILE}")
endif()
# A build with the development certificate or any example host must never ship:
# it says so at configure time, in --version and at start-up.
set(_dev_reasons "")
if(LUNVAR_CLIENT_CERT_FILE STREQUAL "" OR LUNVAR_CLIENT_KEY_FILE STREQUAL "")
  list(APPEND _dev_reasons "the development certificate")
endif()
foreach(_var LUNVAR_SERVER_HOST_NOVIP LUNVAR_SERVER_HOST_VIP1 LUNVAR_SERVER_HOST_VIP2
             LUNVAR_SERVER_HOST_VIP3 LUNVAR_API_HOST LUNVAR_CONSOLE_URL LUNVAR_DOCS_URL)
  if("${${_var}}" MATCHES "lunvar\\.example")
    list(APPEND _dev_reasons "the example value of ${_var}")
  endif()
endforeach()
if(_dev_reasons)
  set(LUNVAR_DEVELOPMENT_BUILD true)
  list(JOIN _dev_reasons ", " _dev_text)
  message(WARNING "This is a development build (${_dev_text}): for testing only, do not ship it. "
                  "Set LUNVAR_CLIENT_CERT_FILE, LUNVAR_CLIENT_KEY_FILE and the host settings for a release.")
else()
  set(LUNVAR_DEVELOPMENT_BUILD false)
endif()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${LUNVAR_CERT_PEM_FILE}" "${LUNVAR_KEY_PEM_FILE}")

file(READ "${LUNVAR_CERT_PEM_FILE}" LUNVAR_CERT_PEM)
file(READ "${LUNVAR_KEY_PEM_FILE}" LUNVAR_KEY_PEM)
configure_file("${CMAKE_SOURCE_DIR}/src/common/build_settings.cpp.in"
               "${CMAKE_BINARY_DIR}/generated/build_settings.cpp" @ONLY)
