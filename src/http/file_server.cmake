# The file server and the download route of the public front that uses it.
target_sources(orvi_core PRIVATE src/http/file_server.cpp src/front/download.cpp)

if(ORVI_BUILD_TESTS)
  orvi_test(file_server_test src/http/file_server_test.cpp)
endif()
