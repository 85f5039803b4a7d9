# The project file, whose "info"."productVersion" names the product version.
velmora_embed(TARGET velmora_core SYMBOL velmora_project_json FILE ${CMAKE_SOURCE_DIR}/project.json)
