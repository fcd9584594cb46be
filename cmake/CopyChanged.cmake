# cmake -DFROM=<dir> -DTO=<dir> -DSTAMP=<file> -P CopyChanged.cmake
# Copies every file under FROM to the same place under TO unless TO already
# holds the same bytes (so an unchanged file keeps its time and nothing that
# includes it is rebuilt), then touches STAMP.
file(GLOB_RECURSE _files RELATIVE ${FROM} ${FROM}/*)
foreach(_file ${_files})
  get_filename_component(_dir ${TO}/${_file} DIRECTORY)
  file(MAKE_DIRECTORY ${_dir})
  file(COPY_FILE ${FROM}/${_file} ${TO}/${_file} ONLY_IF_DIFFERENT)
endforeach()
file(TOUCH ${STAMP})
