# dunax_histd stores its values in SQLite or PostgreSQL (Debian's
# libsqlite3-dev and libpq-dev).
find_package(PkgConfig REQUIRED)
pkg_check_modules(DUNAX_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(DUNAX_LIBPQ REQUIRED IMPORTED_TARGET libpq)
target_link_libraries(dunax_histd PRIVATE PkgConfig::DUNAX_SQLITE PkgConfig::DUNAX_LIBPQ)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/dunax_histd/sample.cfg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dunax/dunax_histd)
