# Warnings for the project's own targets.
function(vesk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter
    # Options structs are built with designated initialisers that name only what differs.
    -Wno-missing-field-initializers)
endfunction()
