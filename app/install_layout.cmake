# Runs at install time: writes the install marker into the program's folder and links
# bin/ombrix-desktop to the program. In: OMBRIX_INSTALL_FOLDER, OMBRIX_BINDIR (relative).
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(WRITE "${root}/${OMBRIX_INSTALL_FOLDER}/.ombrix-desktop-install" "ombrix-desktop install folder\n")
file(MAKE_DIRECTORY "${root}/${OMBRIX_BINDIR}")
file(RELATIVE_PATH target "${CMAKE_INSTALL_PREFIX}/${OMBRIX_BINDIR}"
     "${CMAKE_INSTALL_PREFIX}/${OMBRIX_INSTALL_FOLDER}/ombrix-desktop")
file(REMOVE "${root}/${OMBRIX_BINDIR}/ombrix-desktop")
file(CREATE_LINK "${target}" "${root}/${OMBRIX_BINDIR}/ombrix-desktop" SYMBOLIC)
message(STATUS "Linking: ${root}/${OMBRIX_BINDIR}/ombrix-desktop -> ${target}")
