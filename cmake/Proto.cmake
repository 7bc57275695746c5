# kestrune_proto_library(NAME <target> PROTOS <files relative to proto/> [GRPC] [DEPS ...])
#   Generates C++ (and with GRPC the gRPC stubs) for schema files under
#   proto/, keeping their schema paths ("api/api.proto"), so that imports such
#   as `import "api/api.proto";` resolve. Generated code lives in the build
#   tree only and is compiled without our warning flags.
set(KESTRUNE_PROTO_ROOT ${CMAKE_SOURCE_DIR}/proto)
set(KESTRUNE_PROTO_OUT ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${KESTRUNE_PROTO_OUT})

function(kestrune_proto_library)
  cmake_parse_arguments(A "GRPC" "NAME" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  foreach(p ${A_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" base ${p})
    set(outs ${KESTRUNE_PROTO_OUT}/${base}.pb.cc ${KESTRUNE_PROTO_OUT}/${base}.pb.h)
    set(plugin_args)
    if(A_GRPC)
      list(APPEND outs ${KESTRUNE_PROTO_OUT}/${base}.grpc.pb.cc ${KESTRUNE_PROTO_OUT}/${base}.grpc.pb.h)
      set(plugin_args --grpc_out=${KESTRUNE_PROTO_OUT}
        --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc --proto_path=${KESTRUNE_PROTO_ROOT}
        --cpp_out=${KESTRUNE_PROTO_OUT} ${plugin_args} ${KESTRUNE_PROTO_ROOT}/${p}
      DEPENDS ${KESTRUNE_PROTO_ROOT}/${p} protobuf::protoc
      COMMENT "protoc ${p}")
    list(APPEND srcs ${outs})
  endforeach()
  add_library(${A_NAME} STATIC ${srcs})
  target_include_directories(${A_NAME} PUBLIC ${KESTRUNE_PROTO_OUT})
  target_link_libraries(${A_NAME} PUBLIC protobuf::libprotobuf gRPC::grpc++ ${A_DEPS})
endfunction()
