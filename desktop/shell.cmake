# The Tessaroute executable: the shared shell code, the platform shell, and
# the files compiled into it (the front end, the page's bridge module and
# the menu-bar icon, which a small tool draws at build time).
include(EmbedFiles)

set(shell_dir ${CMAKE_CURRENT_LIST_DIR})

add_executable(tr_make_tray_icon ${shell_dir}/tools/make_tray_icon.cpp)
tr_warnings(tr_make_tray_icon)
set(tray_icon ${CMAKE_CURRENT_BINARY_DIR}/tray-icon.png)
add_custom_command(OUTPUT ${tray_icon} COMMAND tr_make_tray_icon ${tray_icon} DEPENDS tr_make_tray_icon
                   COMMENT "Drawing the menu-bar icon" VERBATIM)

# Every file of the front end but hidden ones (editor and Finder droppings).
file(GLOB_RECURSE frontend_files CONFIGURE_DEPENDS RELATIVE ${shell_dir}/frontend ${shell_dir}/frontend/*)
set(embedded "")
foreach(rel ${frontend_files})
  if(NOT rel MATCHES "(^|/)\\.")
    list(APPEND embedded "frontend/${rel}=${shell_dir}/frontend/${rel}")
  endif()
endforeach()
list(APPEND embedded "shell/bridge.js=${shell_dir}/shell_bridge.js" "shell/tray-icon.png=${tray_icon}")
tr_embed_files(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/embedded_files.cpp INCLUDE desktop/assets.h
               TYPE tr::desktop::EmbeddedFile TABLE tr::desktop::kEmbeddedFiles COUNT tr::desktop::kEmbeddedFileCount
               ENTRIES ${embedded})

# Everything of the shell that is not toolkit plumbing; tests link it.
set(shell_platform_sources ${shell_dir}/shell_instance_linux.cpp)
if(APPLE)
  set(shell_platform_sources ${shell_dir}/shell_instance_darwin.cpp)
endif()
tr_library(tr_desktop_shell
  SOURCES
    ${shell_dir}/assets.cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded_files.cpp
    ${shell_dir}/shell_channel.cpp ${shell_dir}/shell_instance.cpp ${shell_dir}/shell_launch_agent.cpp
    ${shell_dir}/shell_scheme.cpp
    ${shell_dir}/shell_tasks.cpp ${shell_dir}/shell_tray.cpp ${shell_platform_sources}
  DEPS tr_desktop)

if(APPLE)
  enable_language(OBJCXX)
  tr_library(tr_desktop_app SOURCES ${shell_dir}/shell_app.cpp ${shell_dir}/shell_darwin.mm
             ${shell_dir}/shell_autostart_darwin.mm DEPS tr_desktop_shell "-framework AppKit" "-framework WebKit"
             "-framework ServiceManagement")
  target_compile_options(tr_desktop_app PRIVATE $<$<COMPILE_LANGUAGE:OBJCXX>:-fobjc-arc>)
  add_executable(Tessaroute MACOSX_BUNDLE ${shell_dir}/main.cpp)
  set_target_properties(Tessaroute PROPERTIES
    MACOSX_BUNDLE_BUNDLE_NAME "Tessaroute"
    MACOSX_BUNDLE_GUI_IDENTIFIER "com.zelkor.tessaroute"
    MACOSX_BUNDLE_BUNDLE_VERSION "${TR_VERSION}"
    MACOSX_BUNDLE_SHORT_VERSION_STRING "${TR_VERSION}"
    XCODE_ATTRIBUTE_CLANG_ENABLE_OBJC_ARC YES)
  target_link_libraries(Tessaroute PRIVATE tr_desktop_app)
else()
  pkg_check_modules(SHELL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
  tr_library(tr_desktop_app SOURCES ${shell_dir}/shell_app.cpp ${shell_dir}/shell_linux.cpp
             ${shell_dir}/shell_autostart_linux.cpp DEPS tr_desktop_shell PkgConfig::SHELL_GTK)
  add_executable(Tessaroute ${shell_dir}/main.cpp)
  target_link_libraries(Tessaroute PRIVATE tr_desktop_app)
  # Sanitizer builds export every symbol of the executable, and then the
  # toolkit's JavaScript engine binds to our instrumented copies of the
  # standard library's inline code, whose type checks its objects fail.
  # Our libraries' symbols stay private to the program.
  target_link_options(Tessaroute PRIVATE "LINKER:--exclude-libs,ALL")
endif()
target_include_directories(Tessaroute PRIVATE ${PROJECT_SOURCE_DIR})
tr_warnings(Tessaroute)
