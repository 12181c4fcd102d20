# libzip 1.7.3, static, from the cache that scripts/setup.d/libzip.sh fills
# (one prefix per target). Imported GLOBAL: every folder links libzip::zip
# through tovi_zip. Imported include folders count as system ones, so the
# project's warnings do not reach libzip's headers.
set(TOVI_DEPS "/opt/tovi-deps" CACHE PATH "Cache of third-party libraries built by scripts/setup.sh")
if(CMAKE_CROSSCOMPILING)
  set(_tovi_libzip_prefix ${TOVI_DEPS}/libzip-1.7.3/${TOVI_TRIPLE})
  # The static archive by name: FindZLIB prefers libz.dll.a, an import of zlib1.dll.
  set(ZLIB_INCLUDE_DIR /usr/${TOVI_TRIPLE}/include CACHE PATH "")
  set(ZLIB_LIBRARY /usr/${TOVI_TRIPLE}/lib/libz.a CACHE FILEPATH "")
else()
  set(_tovi_libzip_prefix ${TOVI_DEPS}/libzip-1.7.3/host)
endif()
if(NOT EXISTS ${_tovi_libzip_prefix}/lib/cmake/libzip/libzip-config.cmake)
  message(FATAL_ERROR "libzip is missing in ${_tovi_libzip_prefix}: run scripts/setup.sh")
endif()

# libzip's own config does not look for zlib.
find_package(ZLIB REQUIRED GLOBAL)
find_package(libzip 1.7.3 EXACT CONFIG REQUIRED GLOBAL
             PATHS ${_tovi_libzip_prefix} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
