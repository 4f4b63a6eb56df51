# Debian's hardening flags for the targets that are shipped:
# ostrel_harden(TARGET...). Release builds only, since _FORTIFY_SOURCE needs
# optimisation; the sanitizer and fuzz builds instrument the same calls
# themselves.
include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE pie_output LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
	message(WARNING "The linker cannot make position independent executables:\n${pie_output}")
endif()

function(ostrel_harden)
	foreach(target IN LISTS ARGN)
		set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
		if(OSTREL_SANITIZE OR OSTREL_FUZZ)
			continue()
		endif()
		set(release $<CONFIG:Release,RelWithDebInfo>)
		# A level that the builder's flags set (dpkg-buildflags) wins.
		if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
			target_compile_definitions(${target} PRIVATE $<${release}:_FORTIFY_SOURCE=2>)
		endif()
		target_compile_options(${target} PRIVATE
			"$<${release}:-fstack-protector-strong;-fstack-clash-protection>")
		target_link_options(${target} PRIVATE "$<${release}:LINKER:-z,relro,-z,now>")
	endforeach()
endfunction()
