# The relay's parsers of outside input: SOCKS5 replies from a proxy, and request paths from
# the page (canonical form, and the mapping onto the downloads folder). The code under test
# is compiled into each target so that it carries the coverage instrumentation.
velto_add_fuzzer(fuzz_relay_socks5_reply
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_relay_socks5_reply.cpp
          ${PROJECT_SOURCE_DIR}/src/relay/socks5_wire.cpp
  LIBS velto_support)

velto_add_fuzzer(fuzz_relay_request_path
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_relay_request_path.cpp
          ${PROJECT_SOURCE_DIR}/src/relay/request_path.cpp
  LIBS velto_support)
