# The release manifest built into the executable: used whenever the remote
# document is out of reach or lists no engines.
velmora_embed(TARGET velmora_core SYMBOL velmora_embedded_manifest
              FILE ${CMAKE_CURRENT_LIST_DIR}/embedded_manifest.json)
