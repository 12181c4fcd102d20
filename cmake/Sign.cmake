# Code signing of the shipped exe with osslsigncode (Authenticode), when the
# build is given a certificate:
#   TOVI_SIGN_CERT       certificate chain (PEM or DER), or a PKCS#12 file (.p12/.pfx)
#   TOVI_SIGN_KEY        its private key (PEM or DER); not with PKCS#12
#   TOVI_SIGN_PASS_FILE  a file holding the key's password, if it has one
#   TOVI_SIGN_TIMESTAMP  an RFC 3161 timestamp server's URL (optional)
# The password itself never enters the build settings.
set(TOVI_SIGN_CERT "" CACHE FILEPATH "Code-signing certificate (PEM/DER chain or .p12/.pfx)")
set(TOVI_SIGN_KEY "" CACHE FILEPATH "Private key of the code-signing certificate")
set(TOVI_SIGN_PASS_FILE "" CACHE FILEPATH "File with the private key's password")
set(TOVI_SIGN_TIMESTAMP "" CACHE STRING "RFC 3161 timestamp server URL")

# tovi_sign(TARGET): signs TARGET's file after every link. Its test signs a
# copy with a throwaway certificate, whatever the settings.
function(tovi_sign target)
  add_test(NAME ${target}_signing
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sign-test.sh $<TARGET_FILE:${target}> ${CMAKE_CURRENT_BINARY_DIR}/${target}-signing)
  set_tests_properties(${target}_signing PROPERTIES LABELS signing TIMEOUT 120)
  if(NOT TOVI_SIGN_CERT)
    return()
  endif()
  set(args --cert ${TOVI_SIGN_CERT})
  if(TOVI_SIGN_KEY)
    list(APPEND args --key ${TOVI_SIGN_KEY})
  endif()
  if(TOVI_SIGN_PASS_FILE)
    list(APPEND args --pass-file ${TOVI_SIGN_PASS_FILE})
  endif()
  if(TOVI_SIGN_TIMESTAMP)
    list(APPEND args --timestamp ${TOVI_SIGN_TIMESTAMP})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sign.sh ${args} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
