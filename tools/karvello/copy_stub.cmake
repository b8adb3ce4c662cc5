# Copies the Windows stub beside the tool when the Windows tree has built it,
# so `karvello build` finds it without --stub. A missing stub is no error.
if(EXISTS "${STUB}")
  file(COPY_FILE "${STUB}" "${DESTINATION}/karvello-stub.exe" ONLY_IF_DIFFERENT)
endif()
