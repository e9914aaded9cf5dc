# The desktop shell's libraries and the embedded front end.
pkg_check_modules(KOR_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0 libnotify)
pkg_check_modules(KOR_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
target_link_libraries(kor-app PUBLIC PkgConfig::KOR_GTK PkgConfig::KOR_BROTLI)
# Switches that only tests may pull (see their uses); never in a release.
if(KOR_TESTS)
  target_compile_definitions(kor-app PRIVATE KOR_TEST_SWITCHES)
endif()

# The asset table generator runs on the build machine.
add_executable(kor-assetgen ${CMAKE_CURRENT_SOURCE_DIR}/tools/assetgen.cpp)
target_link_libraries(kor-assetgen PRIVATE PkgConfig::KOR_BROTLI)

# Which front-end build is embedded: KOR_UI_DIST when given, else ui/dist
# (built by the ui-dist target when node is available), else the stand-in
# page of app/testpage.
set(KOR_UI_DIST "" CACHE PATH "Folder of the front-end build to embed")
set(KOR_ASSET_DEPENDS "")
if(KOR_UI_DIST)
  set(KOR_EMBED_DIR ${KOR_UI_DIST})
  file(GLOB_RECURSE KOR_ASSET_DEPENDS CONFIGURE_DEPENDS ${KOR_UI_DIST}/*)
elseif(TARGET ui-dist)
  set(KOR_EMBED_DIR ${PROJECT_SOURCE_DIR}/ui/dist)
  set(KOR_ASSET_DEPENDS ui-dist ${CMAKE_BINARY_DIR}/ui/ui-dist.stamp)
elseif(EXISTS ${PROJECT_SOURCE_DIR}/ui/dist/index.html)
  set(KOR_EMBED_DIR ${PROJECT_SOURCE_DIR}/ui/dist)
  file(GLOB_RECURSE KOR_ASSET_DEPENDS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/dist/*)
else()
  set(KOR_EMBED_DIR ${CMAKE_CURRENT_SOURCE_DIR}/testpage)
  file(GLOB_RECURSE KOR_ASSET_DEPENDS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testpage/*)
endif()
message(STATUS "Embedded front end: ${KOR_EMBED_DIR}")

set(KOR_ASSET_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${KOR_ASSET_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND kor-assetgen ${KOR_EMBED_DIR} ${KOR_ASSET_SOURCE}
  DEPENDS kor-assetgen ${KOR_ASSET_DEPENDS}
  COMMENT "Embedding the front end from ${KOR_EMBED_DIR}"
  VERBATIM)
target_sources(kor-app PRIVATE ${KOR_ASSET_SOURCE})

# The desktop entry that registers the korvale:// link handler.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/data/app.korvale.Korvale.desktop
               ${CMAKE_CURRENT_BINARY_DIR}/app.korvale.Korvale.desktop COPYONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/data/app.korvale.Korvale.svg
               ${CMAKE_CURRENT_BINARY_DIR}/app.korvale.Korvale.svg COPYONLY)

# The self-update: signing keys, the macOS tool stand-ins and the bundle.
include(${CMAKE_CURRENT_SOURCE_DIR}/update.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/ring.cmake)
