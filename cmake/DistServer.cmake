# The distribution server the update agent talks to, and the test servers that
# stand in for it.
#
# Build settings:
#   TOVI_DIST_HOST    host[:port] of the distribution server, compiled into the
#                     program. Default: localhost and a free loopback port
#                     picked once per build tree, where the tests serve it.
#   TOVI_DIST_PUBKEY  file of 128 hex digits, the server's P-256 public key
#                     X||Y. Default: a throwaway pair made for this build tree
#                     in ${CMAKE_BINARY_DIR}/dist-key/.
#   TOVI_DIST_PUBKEY_NEXT  optional, the same for the next key (rotation):
#                     information files signed with either are trusted.
#   TOVI_ROOT_PUBKEY  optional file of 128 hex digits, the root key that signs
#                     the key list (tovi.keys). Set, the program trusts only
#                     the release keys that list names (docs/admin-guide.md);
#                     empty: the two keys above, as before.
#   TOVI_ROOT_PUBKEY_NEXT  optional, the next root key, the same way.
#
# For the rest of the build:
#   TOVI_DIST_PORT        the port of TOVI_DIST_HOST (443 when none is given)
#   TOVI_DIST_PUBKEY_HEX  the public key's 128 hex digits, checked
#   TOVI_DIST_KEY         the private key the test fixtures sign with (only for
#                         a generated pair, or when given)
#   TOVI_DIST_FAULT_PORT  the fault-injecting test server's port
#   TOVI_DIST_UNTRUSTED_PORT  the same server with a certificate nobody trusts
#   TOVI_DIST_DIR, TOVI_DIST_WWW  the test servers' folder and document root
#   TOVI_DIST_CA_DER      the run's test CA (made by the dist_server fixture)
#   TOVI_PUBLISH, TOVI_PUBLISH_TARGET  the host's tovi-publish and its target
#   tovi_dist_publish()   a test that publishes packages into TOVI_DIST_WWW
#   tovi_dist_settings    target: dist_settings.h with both settings for C++

# Debian's python3, as the test servers use.
find_program(TOVI_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(TOVI_OPENSSL openssl REQUIRED)

# A free loopback port below Linux's ephemeral range, so no outgoing
# connection takes it between configure and test; kept in the cache so
# parallel build trees keep theirs apart.
function(tovi_free_port out)
  execute_process(
    COMMAND ${TOVI_PYTHON3} -c [=[
import random, socket
for _ in range(200):
    p = random.randint(20000, 32000)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", p))
        except OSError:
            continue
    print(p)
    break
]=]
    OUTPUT_VARIABLE port OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT port MATCHES "^[0-9]+$")
    message(FATAL_ERROR "DistServer: no free loopback port found")
  endif()
  set(${out} ${port} PARENT_SCOPE)
endfunction()

if(NOT TOVI_DIST_HOST)
  tovi_free_port(port)
  set(TOVI_DIST_HOST "localhost:${port}" CACHE STRING "Distribution server host[:port]" FORCE)
endif()
set_property(CACHE TOVI_DIST_HOST PROPERTY TYPE STRING)
set_property(CACHE TOVI_DIST_HOST PROPERTY HELPSTRING "Distribution server host[:port]")
if(NOT TOVI_DIST_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  message(FATAL_ERROR "TOVI_DIST_HOST must be host[:port], not '${TOVI_DIST_HOST}'")
endif()
if(TOVI_DIST_HOST MATCHES ":([0-9]+)$")
  set(TOVI_DIST_PORT ${CMAKE_MATCH_1})
  if(TOVI_DIST_PORT LESS 1 OR TOVI_DIST_PORT GREATER 65535)
    message(FATAL_ERROR "TOVI_DIST_HOST: port ${TOVI_DIST_PORT} out of range")
  endif()
else()
  set(TOVI_DIST_PORT 443)
endif()

if(NOT TOVI_DIST_FAULT_PORT)
  tovi_free_port(port)
  while(port STREQUAL TOVI_DIST_PORT)
    tovi_free_port(port)
  endwhile()
  set(TOVI_DIST_FAULT_PORT ${port} CACHE STRING "Port of the fault-injecting test server" FORCE)
endif()
if(NOT TOVI_DIST_UNTRUSTED_PORT)
  tovi_free_port(port)
  while(port STREQUAL TOVI_DIST_PORT OR port STREQUAL TOVI_DIST_FAULT_PORT)
    tovi_free_port(port)
  endwhile()
  set(TOVI_DIST_UNTRUSTED_PORT ${port} CACHE STRING "Port of the fault server with an untrusted certificate" FORCE)
endif()

# The key pair: a given public key, or a throwaway pair for this tree only.
set(TOVI_DIST_PUBKEY "" CACHE FILEPATH "File with the distribution server's P-256 public key X||Y (128 hex digits)")
set(TOVI_DIST_KEY "" CACHE FILEPATH "Private key the test fixtures sign with (PEM); set with TOVI_DIST_PUBKEY")
set(key_dir ${CMAKE_BINARY_DIR}/dist-key)
if(NOT TOVI_DIST_PUBKEY OR TOVI_DIST_PUBKEY STREQUAL "${key_dir}/pub.hex")
  set(generated_key ON)
  if(NOT EXISTS ${key_dir}/key.pem OR NOT EXISTS ${key_dir}/pub.hex)
    file(MAKE_DIRECTORY ${key_dir})
    file(REMOVE ${key_dir}/key.pem ${key_dir}/pub.hex)
    # umask first: the private key is never readable by others, not even briefly.
    execute_process(
      COMMAND sh -c "umask 077 && exec \"$0\" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\"" ${TOVI_OPENSSL} ${key_dir}/key.pem
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(rc EQUAL 0)
      execute_process(COMMAND ${TOVI_OPENSSL} pkey -in ${key_dir}/key.pem -pubout -outform DER -out ${key_dir}/pub.der
                      RESULT_VARIABLE rc ERROR_VARIABLE err)
    endif()
    if(NOT rc EQUAL 0)
      file(REMOVE ${key_dir}/key.pem ${key_dir}/pub.der)
      message(FATAL_ERROR "DistServer: key generation failed: ${err}")
    endif()
    # A P-256 SubjectPublicKeyInfo is 91 bytes ending in 04 X Y.
    file(READ ${key_dir}/pub.der der HEX)
    string(LENGTH "${der}" len)
    string(SUBSTRING "${der}" 52 2 point_form)
    if(NOT len EQUAL 182 OR NOT point_form STREQUAL "04")
      message(FATAL_ERROR "DistServer: unexpected public key encoding from openssl")
    endif()
    string(SUBSTRING "${der}" 54 128 xy)
    file(WRITE ${key_dir}/pub.hex "${xy}\n")
    file(REMOVE ${key_dir}/pub.der)
  endif()
  set(TOVI_DIST_PUBKEY ${key_dir}/pub.hex CACHE FILEPATH "" FORCE)
  set(TOVI_DIST_KEY ${key_dir}/key.pem CACHE FILEPATH "" FORCE)
else()
  set(generated_key OFF)
  if(TOVI_DIST_KEY STREQUAL "${key_dir}/key.pem")
    set(TOVI_DIST_KEY "" CACHE FILEPATH "" FORCE)
  endif()
endif()

if(NOT EXISTS "${TOVI_DIST_PUBKEY}")
  message(FATAL_ERROR "TOVI_DIST_PUBKEY: no such file '${TOVI_DIST_PUBKEY}'")
endif()
file(READ "${TOVI_DIST_PUBKEY}" TOVI_DIST_PUBKEY_HEX)
string(STRIP "${TOVI_DIST_PUBKEY_HEX}" TOVI_DIST_PUBKEY_HEX)
string(TOLOWER "${TOVI_DIST_PUBKEY_HEX}" TOVI_DIST_PUBKEY_HEX)
if(NOT TOVI_DIST_PUBKEY_HEX MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "TOVI_DIST_PUBKEY: '${TOVI_DIST_PUBKEY}' must hold 128 hex digits (P-256 X||Y)")
endif()
string(LENGTH "${TOVI_DIST_PUBKEY_HEX}" len)
if(NOT len EQUAL 128)
  message(FATAL_ERROR "TOVI_DIST_PUBKEY: '${TOVI_DIST_PUBKEY}' must hold 128 hex digits (P-256 X||Y), it holds ${len}")
endif()
# Re-run configure when the key file changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TOVI_DIST_PUBKEY}")

set(TOVI_DIST_PUBKEY_NEXT "" CACHE FILEPATH "Optional file with the next P-256 public key X||Y (128 hex digits)")
set(TOVI_DIST_PUBKEY_NEXT_HEX "")
if(TOVI_DIST_PUBKEY_NEXT)
  if(NOT EXISTS "${TOVI_DIST_PUBKEY_NEXT}")
    message(FATAL_ERROR "TOVI_DIST_PUBKEY_NEXT: no such file '${TOVI_DIST_PUBKEY_NEXT}'")
  endif()
  file(READ "${TOVI_DIST_PUBKEY_NEXT}" TOVI_DIST_PUBKEY_NEXT_HEX)
  string(STRIP "${TOVI_DIST_PUBKEY_NEXT_HEX}" TOVI_DIST_PUBKEY_NEXT_HEX)
  string(TOLOWER "${TOVI_DIST_PUBKEY_NEXT_HEX}" TOVI_DIST_PUBKEY_NEXT_HEX)
  string(LENGTH "${TOVI_DIST_PUBKEY_NEXT_HEX}" len)
  if(NOT TOVI_DIST_PUBKEY_NEXT_HEX MATCHES "^[0-9a-f]+$" OR NOT len EQUAL 128)
    message(FATAL_ERROR "TOVI_DIST_PUBKEY_NEXT: '${TOVI_DIST_PUBKEY_NEXT}' must hold 128 hex digits (P-256 X||Y)")
  endif()
  if(TOVI_DIST_PUBKEY_NEXT_HEX STREQUAL TOVI_DIST_PUBKEY_HEX)
    message(FATAL_ERROR "TOVI_DIST_PUBKEY_NEXT is the same key as TOVI_DIST_PUBKEY")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TOVI_DIST_PUBKEY_NEXT}")
endif()

# Root keys: a build with one trusts the key list they sign and nothing else.
foreach(setting TOVI_ROOT_PUBKEY TOVI_ROOT_PUBKEY_NEXT)
  set(${setting} "" CACHE FILEPATH "Optional file with a root P-256 public key X||Y (128 hex digits) that signs tovi.keys")
  set(${setting}_HEX "")
  if(${setting})
    if(NOT EXISTS "${${setting}}")
      message(FATAL_ERROR "${setting}: no such file '${${setting}}'")
    endif()
    file(READ "${${setting}}" hex)
    string(STRIP "${hex}" hex)
    string(TOLOWER "${hex}" hex)
    string(LENGTH "${hex}" len)
    if(NOT hex MATCHES "^[0-9a-f]+$" OR NOT len EQUAL 128)
      message(FATAL_ERROR "${setting}: '${${setting}}' must hold 128 hex digits (P-256 X||Y)")
    endif()
    set(${setting}_HEX ${hex})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${${setting}}")
  endif()
endforeach()
if(TOVI_ROOT_PUBKEY_NEXT_HEX AND NOT TOVI_ROOT_PUBKEY_HEX)
  message(FATAL_ERROR "TOVI_ROOT_PUBKEY_NEXT is set without TOVI_ROOT_PUBKEY")
endif()
if(TOVI_ROOT_PUBKEY_HEX AND TOVI_ROOT_PUBKEY_HEX STREQUAL TOVI_ROOT_PUBKEY_NEXT_HEX)
  message(FATAL_ERROR "TOVI_ROOT_PUBKEY_NEXT is the same key as TOVI_ROOT_PUBKEY")
endif()

if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4 AND generated_key)
  message(WARNING "The shipped build trusts a throwaway key generated for this build tree "
                  "(${key_dir}/pub.hex): no real information file will verify. "
                  "Set TOVI_DIST_PUBKEY to the distribution server's public key.")
endif()
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4 AND TOVI_DIST_HOST MATCHES "^localhost")
  message(WARNING "The shipped build's distribution server is ${TOVI_DIST_HOST}. Set TOVI_DIST_HOST.")
endif()

# The two settings for the program's code: #include "dist_settings.h" with the
# target tovi_dist_settings. Rewritten only when a value changes.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/dist_settings.h CONTENT [=[
// Generated from the build settings TOVI_DIST_HOST, TOVI_DIST_PUBKEY, TOVI_DIST_PUBKEY_NEXT,
// TOVI_ROOT_PUBKEY and TOVI_ROOT_PUBKEY_NEXT.
#pragma once

namespace tovi::dist {
// host[:port] of the distribution server.
inline constexpr char kHost[] = "@TOVI_DIST_HOST@";
// Its ECDSA P-256 public key X||Y, 128 hex digits.
inline constexpr char kPublicKeyHex[] = "@TOVI_DIST_PUBKEY_HEX@";
// The next key during a rotation (TOVI_DIST_PUBKEY_NEXT), or empty.
inline constexpr char kNextPublicKeyHex[] = "@TOVI_DIST_PUBKEY_NEXT_HEX@";
// The root keys that sign the key list (tovi.keys), or empty: without one the
// two keys above sign the releases.
inline constexpr char kRootPublicKeyHex[] = "@TOVI_ROOT_PUBKEY_HEX@";
inline constexpr char kNextRootPublicKeyHex[] = "@TOVI_ROOT_PUBKEY_NEXT_HEX@";
}  // namespace tovi::dist
]=] @ONLY)
add_library(tovi_dist_settings INTERFACE)
target_include_directories(tovi_dist_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)

set(TOVI_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
set(TOVI_DIST_WWW ${TOVI_DIST_DIR}/www)
set(TOVI_DIST_CA_DER ${TOVI_DIST_DIR}/tls/ca.der)

# tovi-publish on the host: an ordinary target in host builds; built with the
# host compiler beside a Windows build, for the test fixtures. Both link the
# agent's parser and rules (portable sources, no libraries of their own).
set(TOVI_AGENT_RULES_SOURCES ${PROJECT_SOURCE_DIR}/updater/infofile.cpp ${PROJECT_SOURCE_DIR}/updater/url.cpp
    ${PROJECT_SOURCE_DIR}/updater/version.cpp ${PROJECT_SOURCE_DIR}/zip/entry_name.cpp
    ${PROJECT_SOURCE_DIR}/updater/entry_index.cpp ${PROJECT_SOURCE_DIR}/updater/release_rules.cpp
    ${PROJECT_SOURCE_DIR}/trust/key_list.cpp ${PROJECT_SOURCE_DIR}/trust/freshness.cpp
    ${PROJECT_SOURCE_DIR}/trust/signed_text.cpp ${PROJECT_SOURCE_DIR}/rollout/rollout.cpp)
if(WIN32)
  set(TOVI_PUBLISH ${CMAKE_BINARY_DIR}/host/tovi-publish)
  set(TOVI_PUBLISH_TARGET tovi_publish_host)
  set(publish_sources ${PROJECT_SOURCE_DIR}/tools/publish/publish.cpp ${PROJECT_SOURCE_DIR}/tools/publish/package_index.cpp
      ${TOVI_AGENT_RULES_SOURCES})
  add_custom_command(
    OUTPUT ${TOVI_PUBLISH}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND c++ -std=c++17 -O2 -Wall -Wextra -I${PROJECT_SOURCE_DIR} -I${CMAKE_BINARY_DIR}/generated ${publish_sources} -lcrypto -lz -o ${TOVI_PUBLISH}
    DEPENDS ${publish_sources} ${CMAKE_BINARY_DIR}/generated/dist_settings.h
    COMMENT "Building tovi-publish for the host"
    VERBATIM)
  add_custom_target(tovi_publish_host ALL DEPENDS ${TOVI_PUBLISH})
else()
  set(TOVI_PUBLISH ${CMAKE_BINARY_DIR}/tools/publish/tovi-publish)
  set(TOVI_PUBLISH_TARGET tovi-publish)
endif()

# tovi_dist_publish(NAME test FIXTURE fixture VERSION v PACKAGES files...
#                   [DIR path-below-www] [URL base-url] [INFO name.inf]
#                   [NOTES file] [METHOD m] [OPTIONS tovi-publish options...])
# A test that copies the packages into TOVI_DIST_WWW/DIR (default app/tovi)
# and writes the signed information file INFO there (default: the first
# package's name with .inf), its packages addressed at URL (default
# https://TOVI_DIST_HOST/DIR; on the fault server e.g.
# https://localhost:${TOVI_DIST_FAULT_PORT}/drop-after/1000/once/app/tovi).
# A package random:NAME:SIZE is made of SIZE random bytes. The test runs once
# the servers are up and sets up FIXTURE for the tests that need it.
function(tovi_dist_publish)
  cmake_parse_arguments(P "" "NAME;FIXTURE;VERSION;DIR;URL;INFO;NOTES;METHOD" "PACKAGES;OPTIONS" ${ARGN})
  if(NOT P_DIR)
    set(P_DIR app/tovi)
  endif()
  if(NOT P_URL)
    set(P_URL https://${TOVI_DIST_HOST}/${P_DIR})
  endif()
  set(key ${TOVI_DIST_KEY})
  if(NOT key)
    set(key "(TOVI_DIST_KEY not set)")
  endif()
  set(args --key ${key} --base-url ${P_URL} --version ${P_VERSION})
  if(P_NOTES)
    list(APPEND args --notes ${P_NOTES})
  endif()
  if(P_METHOD)
    list(APPEND args --method ${P_METHOD})
  endif()
  if(P_INFO)
    list(APPEND args --out ${P_INFO})
  endif()
  list(APPEND args ${P_OPTIONS})
  add_test(NAME ${P_NAME}
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/dist/publish.sh ${TOVI_PUBLISH} ${TOVI_DIST_WWW}/${P_DIR} ${args} -- ${P_PACKAGES})
  set_tests_properties(${P_NAME} PROPERTIES FIXTURES_REQUIRED dist_server FIXTURES_SETUP ${P_FIXTURE} TIMEOUT 60 LABELS wine)
endfunction()

# The dist_server fixture: a test CA trusted inside the Wine prefix only,
# nginx serving TOVI_DIST_WWW on TOVI_DIST_HOST's port, the fault server
# (scripts/dist/faultserver.py: its URL scheme is at its top) on
# TOVI_DIST_FAULT_PORT and with an untrusted certificate on
# TOVI_DIST_UNTRUSTED_PORT; all stopped afterwards.
if(WIN32 AND TOVI_WINE_FIXTURE)
  if(TOVI_DIST_HOST MATCHES "^localhost:")
    # The CA is trusted by the lane's own build of tovi-trustca, run in it.
    add_test(NAME dist_server_start
             COMMAND ${CMAKE_COMMAND} -E env TOVI_WINE_RUN=${TOVI_WINE_RUN}
                     bash ${PROJECT_SOURCE_DIR}/scripts/dist/fixture.sh start ${TOVI_DIST_DIR}
                     ${TOVI_DIST_PORT} ${TOVI_DIST_FAULT_PORT} ${TOVI_DIST_UNTRUSTED_PORT} ${TOVI_WINE_DIR} $<TARGET_FILE:tovi-trustca>)
    set_tests_properties(dist_server_start PROPERTIES FIXTURES_SETUP dist_server FIXTURES_REQUIRED ${TOVI_WINE_FIXTURE}
                         TIMEOUT 300 LABELS ${TOVI_WINE_FIXTURE})
    add_test(NAME dist_server_stop
             COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/dist/fixture.sh stop ${TOVI_DIST_DIR})
    set_tests_properties(dist_server_stop PROPERTIES FIXTURES_CLEANUP dist_server TIMEOUT 60 LABELS ${TOVI_WINE_FIXTURE})
  endif()
endif()
if(WIN32 AND TOVI_RUN_TESTS)
  if(TOVI_DIST_HOST MATCHES "^localhost:")
    # The servers as a Windows program meets them, through a bare WinINet
    # download (the benchmark's reference program).
    add_executable(tovi-barefetch ${PROJECT_SOURCE_DIR}/bench/barefetch.cpp)
    target_link_libraries(tovi-barefetch PRIVATE tovi_flags tovi_wide_entry tovi_base_win)
    # Built like tovi-fetch, without debug sections (Wine reads them into
    # memory with the image), so the two peak memories compare.
    target_link_options(tovi-barefetch PRIVATE -Wl,--strip-debug)
    tovi_dist_publish(NAME dist_server_publish FIXTURE dist_server_smoke VERSION 1.0.0
                      DIR smoke PACKAGES random:smoke.bin:300000)
    add_test(NAME dist_server_test
             COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/dist/tests/server_test.sh ${TOVI_WINE_DIR}
                     $<TARGET_FILE:tovi-barefetch> ${TOVI_DIST_DIR})
    set_tests_properties(dist_server_test PROPERTIES FIXTURES_REQUIRED "wine;dist_server;dist_server_smoke"
                         TIMEOUT 120 LABELS wine)
  else()
    message(STATUS "DistServer: TOVI_DIST_HOST is ${TOVI_DIST_HOST}, not localhost:PORT: no test servers")
  endif()
endif()

# The same servers against a host client, in host builds.
if(NOT WIN32 AND TOVI_DIST_HOST MATCHES "^localhost:")
  add_test(NAME dist_servers_test
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/dist/tests/servers_test.sh ${TOVI_DIST_DIR}
                   ${TOVI_DIST_PORT} ${TOVI_DIST_FAULT_PORT} ${TOVI_DIST_UNTRUSTED_PORT})
  set_tests_properties(dist_servers_test PROPERTIES LABELS native TIMEOUT 120 RUN_SERIAL ON)
endif()

message(STATUS "DistServer: host ${TOVI_DIST_HOST}, key ${TOVI_DIST_PUBKEY}, fault server ports ${TOVI_DIST_FAULT_PORT} and ${TOVI_DIST_UNTRUSTED_PORT} (untrusted)")
