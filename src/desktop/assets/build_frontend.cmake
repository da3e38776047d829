# Builds the interface (frontend/dist) with npm; run by the build when a
# frontend source changes.
#
#   cmake -DFRONTEND=<frontend folder> -DSTAMP=<file> [-DNPM=<npm>] -P build_frontend.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT NPM OR NOT EXISTS "${NPM}")
  find_program(NPM npm)
endif()
if(NOT NPM)
  message(FATAL_ERROR "npm was not found: the interface cannot be built. "
                      "Run scripts/install-deps.sh first.")
endif()
if(NOT EXISTS "${FRONTEND}/node_modules/.bin/vite")
  message(FATAL_ERROR "${FRONTEND}/node_modules is missing or incomplete: the interface cannot be "
                      "built. Run scripts/install-deps.sh first.")
endif()

execute_process(COMMAND "${NPM}" run build
                WORKING_DIRECTORY "${FRONTEND}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build failed in ${FRONTEND} (exit ${rc})")
endif()
if(NOT EXISTS "${FRONTEND}/dist/index.html")
  message(FATAL_ERROR "npm run build left no ${FRONTEND}/dist/index.html")
endif()
file(TOUCH "${STAMP}")
