# The Windows build: one static orvi.exe from Debian's mingw-w64, Boost's headers, and OpenSSL,
# nghttp2 and libcurl cross-built by scripts/mingw-deps.sh into ORVI_MINGW_DEPS.
set(ORVI_MINGW_DEPS /var/cache/orvi/mingw-deps CACHE PATH
  "Prefix of the cross-built OpenSSL, nghttp2 and libcurl (scripts/mingw-deps.sh)")
set(ORVI_LINUX_BIN "" CACHE FILEPATH "A Linux orvi: the room server that the Windows checks relay to")

set(orvi_windows_libraries
  ${ORVI_MINGW_DEPS}/lib/libcurl.a ${ORVI_MINGW_DEPS}/lib/libnghttp2.a
  ${ORVI_MINGW_DEPS}/lib64/libssl.a ${ORVI_MINGW_DEPS}/lib64/libcrypto.a
  /usr/x86_64-w64-mingw32/lib/libz.a)
foreach(lib IN LISTS orvi_windows_libraries)
  if(NOT EXISTS ${lib})
    message(FATAL_ERROR "${lib} is missing: run scripts/mingw-deps.sh ${ORVI_MINGW_DEPS} first")
  endif()
endforeach()

# Boost is used from its headers alone. Its folder is reached through a link of its own, since
# -I/usr/include would put glibc's headers before mingw's.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/boost-include)
file(CREATE_LINK /usr/include/boost ${CMAKE_BINARY_DIR}/boost-include/boost SYMBOLIC)

add_library(orvi_windows_deps INTERFACE)
target_include_directories(orvi_windows_deps SYSTEM INTERFACE
  ${CMAKE_BINARY_DIR}/boost-include ${ORVI_MINGW_DEPS}/include)
target_compile_definitions(orvi_windows_deps INTERFACE
  _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX CURL_STATICLIB NGHTTP2_STATICLIB)
# Asio and Beast make more sections than the default object format holds.
target_compile_options(orvi_windows_deps INTERFACE -Wa,-mbig-obj)
target_link_libraries(orvi_windows_deps INTERFACE ${orvi_windows_libraries} Threads::Threads
  ws2_32 mswsock crypt32 bcrypt advapi32 user32)
# One executable with nothing to ship beside it.
add_link_options(-static)

# The Windows checks run the executable under wine, in a prefix of this build folder, with a Windows
# gofmt.exe built by Debian's Go; both are made once, with the build.
function(orvi_windows_tests)
  if(NOT ORVI_BUILD_TESTS)
    return()
  endif()
  if(NOT ORVI_LINUX_BIN)
    message(FATAL_ERROR "the Windows checks need ORVI_LINUX_BIN, a Linux build of orvi")
  endif()
  set(wine_env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/gofmt.exe
    COMMAND ${CMAKE_COMMAND} -E env GOOS=windows GOARCH=amd64 GOTOOLCHAIN=local
      GOCACHE=${CMAKE_BINARY_DIR}/go-cache go build -o ${CMAKE_BINARY_DIR}/gofmt.exe cmd/gofmt
    COMMENT "Building gofmt.exe with Go")
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/wineprefix/system.reg
    COMMAND ${CMAKE_COMMAND} -E env ${wine_env} wineboot -i
    COMMAND ${CMAKE_COMMAND} -E env ${wine_env} wineserver -w
    COMMENT "Creating the wine prefix")
  add_custom_target(windows_check_tools ALL
    DEPENDS ${CMAKE_BINARY_DIR}/gofmt.exe ${CMAKE_BINARY_DIR}/wineprefix/system.reg)
  # The platform layer's own tests, with GoogleTest built from Debian's sources for Windows; CTest
  # runs them under wine (the toolchain's emulator).
  add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_executable(platform_test src/platform/files_test.cpp src/platform/process_test.cpp)
  target_link_libraries(platform_test PRIVATE orvi_core gtest)
  add_test(NAME windows_platform COMMAND platform_test)
  set_tests_properties(windows_platform PROPERTIES ENVIRONMENT "${wine_env}" TIMEOUT 300)

  add_test(NAME windows COMMAND python3 -m unittest -v wine_checks)
  set_tests_properties(windows PROPERTIES
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/windows
    ENVIRONMENT "ORVI_EXE=$<TARGET_FILE:orvi>;ORVI_BIN=${ORVI_LINUX_BIN};ORVI_GOFMT_EXE=${CMAKE_BINARY_DIR}/gofmt.exe;ORVI_PLATFORM_TEST_EXE=$<TARGET_FILE:platform_test>;ORVI_PUBLIC_HOST=${ORVI_PUBLIC_HOST};${wine_env}"
    RUN_SERIAL TRUE TIMEOUT 600)
endfunction()
