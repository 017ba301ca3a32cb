# Exact IEEE arithmetic for every target: the engines' results are fixed to the bit,
# so no contraction into FMA, no fast-math, no reassociation.
add_compile_options(-ffp-contract=off -fno-fast-math -Wall -Wextra)

if(FLOCK_SANITIZE)
  add_compile_options(-fsanitize=${FLOCK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${FLOCK_SANITIZE})
endif()
