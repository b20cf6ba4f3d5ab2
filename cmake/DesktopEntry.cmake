# The installed desktop entry, written at install time, when the prefix is known. Its Exec line
# names the program by its full path, which may hold any character: the path is one argument
# quoted as the Desktop Entry Specification says, then escaped as any string value of the file.

# Sets `out` to `path` as one argument of an Exec line, as it stands in the file.
function(tavrix_desktop_exec_argument out path)
    # The quoting: in double quotes, with ", `, $ and \ after a backslash; a % doubled, so that
    # it stands for itself rather than a field code.
    string(REPLACE "\\" "\\\\" arg "${path}")
    string(REPLACE "\"" "\\\"" arg "${arg}")
    string(REPLACE "`" "\\`" arg "${arg}")
    string(REPLACE "$" "\\$" arg "${arg}")
    string(REPLACE "%" "%%" arg "${arg}")
    # The string value's own escapes, which a reader undoes before the quoting.
    string(REPLACE "\\" "\\\\" arg "\"${arg}\"")
    string(REPLACE "\n" "\\n" arg "${arg}")
    string(REPLACE "\t" "\\t" arg "${arg}")
    string(REPLACE "\r" "\\r" arg "${arg}")
    set(${out} "${arg}" PARENT_SCOPE)
endfunction()

# Writes the entry `file` of the client installed under `prefix`; it also declares the "tavrix"
# link scheme, whose link the client gets as its argument.
function(tavrix_write_desktop_entry file prefix)
    tavrix_desktop_exec_argument(program "${prefix}/bin/tavrix")
    file(WRITE "${file}" "[Desktop Entry]
Type=Application
Name=Tavrix
Comment=Tavrix desktop client
Exec=${program} %u
Icon=tavrix
Terminal=false
Categories=Network;Chat;
MimeType=x-scheme-handler/tavrix;
")
endfunction()
