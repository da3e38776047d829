# Flags of a fuzzing build (-DLUNVAR_FUZZ=ON): every library is compiled with
# libFuzzer's coverage instrumentation and the address and undefined-behaviour
# sanitizers; the targets in this folder link libFuzzer's driver.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "LUNVAR_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
