# Small helpers shared by every target of the project.

function(nerio_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wno-sign-conversion)
    if(NERIO_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# NERIO_SANITIZE=ON builds everything under AddressSanitizer and UndefinedBehaviorSanitizer.
function(nerio_enable_sanitizers)
    if(NERIO_FUZZ)
        # Every object instrumented for coverage, so that libFuzzer sees into the core.
        add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
        add_link_options(-fsanitize=address,undefined)
    elseif(NERIO_SANITIZE)
        add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                            -fno-sanitize-recover=undefined)
        add_link_options(-fsanitize=address,undefined)
    endif()
endfunction()
