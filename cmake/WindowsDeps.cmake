# Libraries of the Windows cross build, as the same targets the Linux build
# gets from find_package: Boost's header-only parts from the Linux package,
# Boost.JSON and Boost.URL compiled from their single-source headers, and the
# static OpenSSL, libcurl and yaml-cpp that scripts/windows-deps.sh built.
if(NOT LUNVAR_WINDOWS_DEPS_PREFIX OR NOT EXISTS ${LUNVAR_WINDOWS_DEPS_PREFIX}/.complete)
  message(FATAL_ERROR "No Windows libraries at '${LUNVAR_WINDOWS_DEPS_PREFIX}': run scripts/windows-deps.sh")
endif()

# Only boost/ of the system include folder: a folder holding a link to it, so
# that no other Linux header can be found.
set(boost_include ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${boost_include})
file(CREATE_LINK /usr/include/boost ${boost_include}/boost SYMBOLIC)

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE ${boost_include})
# Windows 10 and later; Asio on Winsock.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00
  WIN32_LEAN_AND_MEAN NOMINMAX BOOST_ALL_NO_LIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(lunvar_boost_sources STATIC ${PROJECT_SOURCE_DIR}/cmake/windows_boost.cpp)
target_link_libraries(lunvar_boost_sources PUBLIC Boost::headers)
add_library(Boost::json ALIAS lunvar_boost_sources)
add_library(Boost::url ALIAS lunvar_boost_sources)

set(OPENSSL_ROOT_DIR ${LUNVAR_WINDOWS_DEPS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3.0 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32 bcrypt)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(CURL 7.88 CONFIG REQUIRED PATHS ${LUNVAR_WINDOWS_DEPS_PREFIX} NO_DEFAULT_PATH)
find_package(yaml-cpp 0.7 CONFIG REQUIRED PATHS ${LUNVAR_WINDOWS_DEPS_PREFIX} NO_DEFAULT_PATH)

# The Windows headers first in every file, with our function names given back
# (see src/platform/windows_prelude.hpp). C++ only: the libraries' C sources stay as they are.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-include${PROJECT_SOURCE_DIR}/src/platform/windows_prelude.hpp>)

# One executable file: the C and C++ runtimes and winpthreads linked in.
add_link_options(-static -static-libgcc -static-libstdc++)
# The sockets of Winsock are handles wider than int; GCC warns on Asio's casts.
add_compile_options(-Wno-cast-function-type)
