# The key-text parser: PEM blocks and the DER forms of the stored keys. The code under test is
# compiled into the target so that it carries the coverage instrumentation.
velto_add_fuzzer(fuzz_keys_pem
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_keys_pem.cpp
          ${PROJECT_SOURCE_DIR}/src/internal/dh/der.cpp
          ${PROJECT_SOURCE_DIR}/src/internal/dh/ossl.cpp
          ${PROJECT_SOURCE_DIR}/src/internal/dh/pem.cpp
          ${PROJECT_SOURCE_DIR}/src/keys/rsa_key.cpp
  LIBS velto_support OpenSSL::Crypto)
