# Layers, for the suite (suite/) and the program (apps/zrbackup): a library
# compiles against a tree of links to its own folder and to the folders it
# uses (and what they use), nothing else, so an #include of a folder it does
# not name, above it or beside it, does not build.
#
# zr_link_tree(KIND NAME ROOT TREE USES): records what layer NAME of KIND
# sees and makes TREE, links to those folders of ROOT. A layer may use only
# layers declared before it.
function(zr_link_tree kind name root tree uses)
  set(visible ${name})
  foreach(dep ${uses})
    get_property(seen GLOBAL PROPERTY zr_${kind}_visible_${dep})
    if(NOT seen)
      message(FATAL_ERROR "layer ${name} uses ${dep}, which is not defined below it")
    endif()
    list(APPEND visible ${seen})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY zr_${kind}_visible_${name} ${visible})

  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  foreach(folder ${visible})
    file(CREATE_LINK ${root}/${folder} ${tree}/${folder} SYMBOLIC)
  endforeach()
endfunction()
