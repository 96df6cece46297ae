# The pages' package files must carry the version of the project (its project() call). npm ci
# takes the lock file as it is, so both of its places are checked too:
#   cmake -DVERSION=X.Y.Z -DWEB=FOLDER -P version_test.cmake
file(READ "${WEB}/package.json" package)
file(READ "${WEB}/package-lock.json" lock)

function(expect_project_version where found error)
  if(error)
    message(SEND_ERROR "${where}: ${error}")
  elseif(NOT found STREQUAL VERSION)
    message(SEND_ERROR "${where} says ${found}, the project is version ${VERSION}")
  endif()
endfunction()

string(JSON found ERROR_VARIABLE error GET "${package}" version)
expect_project_version("web/package.json" "${found}" "${error}")
string(JSON found ERROR_VARIABLE error GET "${lock}" version)
expect_project_version("web/package-lock.json" "${found}" "${error}")
string(JSON found ERROR_VARIABLE error GET "${lock}" packages "" version)
expect_project_version("web/package-lock.json, its root package," "${found}" "${error}")
