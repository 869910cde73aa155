# The public key that opens Ostral.ini is compiled in. A release build names
# it with -DOSTRAL45_MANIFEST_PUBLIC_KEY=key.pem; otherwise a development key
# pair is made once in the build tree (its private half stays there) and
# scripts/run signs the development manifest with it.
# OSTRAL45_MANIFEST_PRIVATE_KEY names the matching private key for the tests
# that sign manifests; with a release key and no private key they skip.
set(OSTRAL45_DEV_KEY_DIR ${PROJECT_BINARY_DIR}/dev-keys)
set(dev_private_pem ${OSTRAL45_DEV_KEY_DIR}/manifest-private.pem)
set(OSTRAL45_MANIFEST_PRIVATE_KEY "" CACHE FILEPATH "private half of OSTRAL45_MANIFEST_PUBLIC_KEY, for the tests")
if(OSTRAL45_MANIFEST_PUBLIC_KEY)
  set(public_pem ${OSTRAL45_MANIFEST_PUBLIC_KEY})
  if(OSTRAL45_MANIFEST_PRIVATE_KEY STREQUAL dev_private_pem)
    set(OSTRAL45_MANIFEST_PRIVATE_KEY "" CACHE FILEPATH "" FORCE)
  endif()
else()
  set(public_pem ${OSTRAL45_DEV_KEY_DIR}/manifest-public.pem)
  set(private_pem ${dev_private_pem})
  if(NOT EXISTS ${public_pem})
    file(MAKE_DIRECTORY ${OSTRAL45_DEV_KEY_DIR})
    execute_process(COMMAND openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ${private_pem}
                    RESULT_VARIABLE rc1 OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND openssl pkey -in ${private_pem} -pubout -out ${public_pem}
                    RESULT_VARIABLE rc2 OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
      message(FATAL_ERROR "could not make the development manifest key pair")
    endif()
    file(CHMOD ${private_pem} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  set(OSTRAL45_MANIFEST_PRIVATE_KEY ${private_pem} CACHE FILEPATH "" FORCE)
endif()

execute_process(COMMAND openssl rsa -pubin -in ${public_pem} -noout RESULT_VARIABLE rsa_rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rsa_rc EQUAL 0)
  message(FATAL_ERROR "${public_pem} is not an RSA public key in PEM form")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${public_pem})
file(READ ${public_pem} OSTRAL45_MANIFEST_PUBLIC_PEM)
configure_file(${PROJECT_SOURCE_DIR}/cmake/manifest_public_key.h.in
               ${PROJECT_BINARY_DIR}/generated/loader/manifest_public_key.h @ONLY)
add_custom_target(ostral_manifest_key)
