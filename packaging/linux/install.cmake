# Installation for a Linux desktop: the program "tolvane" (a launcher, with the application in
# libexec), its icon in the hicolor theme and a
# desktop entry that declares the deep-link scheme, then (when installing to a real prefix, not
# into a DESTDIR staging folder) the desktop database and the installing user's default handler
# for "tolvane:" links. TOLVANE_SKIP_DESKTOP_REGISTRATION=1 in the environment skips the latter.
#
# Called deferred at the end of the top-level directory, when the application target exists.
function(tolvane_install_desktop)
  if(NOT TARGET tolvane OR NOT TARGET tolvane_app)
    return()
  endif()
  # Here, in the directory that runs the deferred call, so that the directory variables are set.
  include(GNUInstallDirs)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  # "tolvane" is the launcher: a second launch hands its link over without loading the
  # application, which lives in libexec (one level below the prefix, as the update service,
  # which replaces the tree above the running program's folder, expects).
  install(PROGRAMS $<TARGET_FILE:tolvane> DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(PROGRAMS $<TARGET_FILE:tolvane_app> DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})
  # The update service's work runs in its own program beside the application.
  install(PROGRAMS $<TARGET_FILE:tolvane_update_helper> DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})
  install(FILES ${dir}/tolvane.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  # The update service replaces only a tree that carries this marker, never a shared prefix.
  if(TOLVANE_SELF_UPDATING_INSTALL)
    install(CODE "file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/.tolvane-install\" \"\")")
  endif()
  install(CODE "
    set(TOLVANE_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tolvane\")
    set(TOLVANE_APP_IDENTIFIER \"${TOLVANE_APP_IDENTIFIER}\")
    set(apps \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
    configure_file(\"${dir}/tolvane.desktop.in\" \"\${apps}/tolvane.desktop\" @ONLY)
    message(STATUS \"Installing: \${apps}/tolvane.desktop\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${apps}/tolvane.desktop\")
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND NOT \"\$ENV{TOLVANE_SKIP_DESKTOP_REGISTRATION}\")
      find_program(UPDATE_DESKTOP_DATABASE update-desktop-database)
      find_program(GTK_UPDATE_ICON_CACHE gtk-update-icon-cache)
      find_program(XDG_MIME xdg-mime)
      if(UPDATE_DESKTOP_DATABASE)
        execute_process(COMMAND \"\${UPDATE_DESKTOP_DATABASE}\" -q \"\${apps}\")
      endif()
      if(GTK_UPDATE_ICON_CACHE)
        execute_process(COMMAND \"\${GTK_UPDATE_ICON_CACHE}\" -q -t -f
          \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/icons/hicolor\" ERROR_QUIET)
      endif()
      if(XDG_MIME)
        execute_process(COMMAND \"\${XDG_MIME}\" default tolvane.desktop x-scheme-handler/tolvane
          RESULT_VARIABLE mime_result ERROR_QUIET)
        if(NOT mime_result EQUAL 0)
          message(STATUS \"xdg-mime could not make tolvane.desktop the handler of tolvane: links\")
        endif()
      endif()
    endif()
  ")
endfunction()
