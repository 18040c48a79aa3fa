# SPDX-License-Identifier: MIT
"""Builds tsraster._tsraster, the pybind11 binding of libtsrashost.

Where the C++ libraries come from:
  TSRASTER_PREFIX=DIR     an installed tree (cmake --install ... --prefix DIR):
                          DIR/include and the directory of libtsrashost.so under DIR;
                          the format layer and the pixel layer (../formats,
                          ../pixels, which an install does not hold; their
                          sources are listed in each folder's sources.txt) are
                          compiled into the extension
  otherwise               the project this directory belongs to (..), configured
                          and built with CMake in TSRASTER_BUILD_DIR (default
                          ../build/python/cmake): libtsrashost, libtsraster,
                          libtskernel, and the static libraries of the format
                          layer and the pixel layer (libtsraster_formats.a,
                          libtsraster_pixels.a), linked into the extension

PNG output (to_png) is the tool's own code, so the two write the same bytes;
so are the commands of `python -m tsraster` (the tool's command files,
compiled into the extension).

The extension is linked with an $ORIGIN/.libs run path, and the shared
libraries it needs (libtsrashost, the module libtsraster that it loads from its
own directory, libtskernel, each with an $ORIGIN run path) are copied into
tsraster/.libs, so the installed package needs nothing from the build, and
the libraries, in a folder whose name is no module name, are not taken for
modules of the package (help(tsraster), pkgutil). libpng comes from the
system.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
PROJECT = HERE.parent
LIBRARIES = ("libtsrashost", "libtsraster", "libtskernel")
# The format layer that to_png runs and the pixel layer under it: their
# sources, one a line in each folder's sources.txt, the lists the
# tsraster_formats and tsraster_pixels targets build too.
FORMATS = PROJECT / "formats"
PIXELS = PROJECT / "pixels"
# The tool's commands, for `python -m tsraster` (all of tools/tsras but main.cpp).
TOOL_SOURCES = [PROJECT / "tools" / "tsras" / name
                for name in ("tool.cpp", "cli.cpp", "cmd_info.cpp", "cmd_check.cpp", "cmd_convert.cpp",
                             "module_ident.cpp")]
# Where the bundled shared libraries go, inside the package.
LIBS_DIR = ".libs"


def listed_sources(folder):
    lines = (folder / "sources.txt").read_text().splitlines()
    return [folder / line.strip() for line in lines if line.strip()]


def project_version():
    cmake_lists = PROJECT / "CMakeLists.txt"
    if cmake_lists.is_file():
        found = re.search(r"project\(tsraster VERSION ([0-9.]+)", cmake_lists.read_text())
        if found:
            return found.group(1)
    return "0"


def run(command):
    print("setup.py:", " ".join(str(part) for part in command), flush=True)
    subprocess.run([str(part) for part in command], check=True)


def needed(library):
    """The DT_NEEDED names of a shared object."""
    out = subprocess.run(["readelf", "-d", str(library)], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def pkg_config(*args):
    if shutil.which("pkg-config") is None:
        return None
    result = subprocess.run(["pkg-config", *args, "libpng", "zlib"], capture_output=True, text=True)
    return result.stdout.split() if result.returncode == 0 else None


class BuildHostExtension(build_ext):
    def host_library(self):
        """(include directory, library directory, the archives of the format
        layer and the pixel layer, or None: compile their sources) of the C++
        libraries."""
        if not (FORMATS / "sources.txt").is_file() or not (PIXELS / "sources.txt").is_file():
            sys.exit("setup.py: not inside the tsraster project: the format and pixel layers (formats/, pixels/) are missing")
        prefix = os.environ.get("TSRASTER_PREFIX")
        if prefix:
            prefix = Path(prefix).resolve()
            for lib_dir in sorted(prefix.glob("lib*")) + sorted(prefix.glob("lib/*-linux-gnu")):
                if (lib_dir / "libtsrashost.so").exists():
                    return prefix / "include", lib_dir, None
            sys.exit(f"setup.py: no libtsrashost.so under {prefix}")
        build_dir = Path(os.environ.get("TSRASTER_BUILD_DIR", PROJECT / "build" / "python" / "cmake")).resolve()
        configure = ["cmake", "-S", PROJECT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                     "-DTS_BUILD_TESTS=OFF", "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON"]
        if not (build_dir / "CMakeCache.txt").exists() and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        run(configure)
        jobs = os.environ.get("TS_JOBS") or str(os.cpu_count() or 2)
        run(["cmake", "--build", build_dir, "--target", "tsraster_host", "tsraster", "tsraster_kernel", "tsraster_formats",
             "tsraster_pixels", "-j", jobs])
        return PROJECT / "include", build_dir / "lib", [build_dir / "lib" / "libtsraster_formats.a",
                                                        build_dir / "lib" / "libtsraster_pixels.a"]

    def run(self):
        include_dir, lib_dir, archives = self.host_library()
        self.lib_dir = lib_dir
        for ext in self.extensions:
            # The format layer's headers are included as "formats/...".
            ext.include_dirs[:0] = [str(include_dir), str(PROJECT)]
            ext.library_dirs.insert(0, str(lib_dir))
            if archives is not None:
                # The format code first: it needs the pixel layer.
                ext.extra_objects += [str(archive) for archive in archives]
            else:
                ext.sources += [str(path) for path in listed_sources(FORMATS) + listed_sources(PIXELS)]
        super().run()

    def build_extension(self, ext):
        cflags = pkg_config("--cflags")
        libs = pkg_config("--libs")
        ext.extra_compile_args += cflags if cflags is not None else []
        ext.extra_link_args += libs if libs is not None else ["-lpng", "-lz"]
        # Absolute paths, so added for the build only: the file list that
        # egg_info writes afterwards takes paths relative to this directory.
        sources = ext.sources
        ext.sources = sources + [str(path) for path in TOOL_SOURCES]
        try:
            super().build_extension(ext)
        finally:
            ext.sources = sources
        target = Path(self.get_ext_fullpath(ext.name))
        self.copy_libraries(target)

    def copy_libraries(self, extension):
        """The project's shared libraries that `extension` needs, copied beside it."""
        package_dir = extension.parent / LIBS_DIR
        package_dir.mkdir(exist_ok=True)
        # Copies beside the extension, where builds before .libs put them.
        for stale in extension.parent.glob("lib*.so*"):
            stale.unlink()
        queue = [extension, self.lib_dir / "libtsraster.so"]  # the module is loaded, not linked
        copied = set()
        while queue:
            item = queue.pop()
            names = [item.name] if item.parent == self.lib_dir else needed(item)
            for name in names:
                source = self.lib_dir / name
                if name in copied or not name.startswith(LIBRARIES) or not source.exists():
                    continue
                shutil.copyfile(source.resolve(), package_dir / name)
                (package_dir / name).chmod(0o755)
                copied.add(name)
                queue.append(package_dir / name)
        missing = [lib for lib in LIBRARIES if not any(name.startswith(lib) for name in copied)]
        if missing:
            sys.exit(f"setup.py: not found in {self.lib_dir}: {', '.join(missing)}")


VERSION = project_version()

extension = Extension(
    "tsraster._tsraster",
    sources=["src/binding.cpp"],  # and TOOL_SOURCES, added in build_extension()
    define_macros=[("TSRAS_VERSION", f'"{VERSION}"')],
    libraries=["tsrashost"],
    language="c++",
    extra_compile_args=["-std=c++17", "-g0", "-fvisibility=hidden", "-Wall", "-Wextra", "-Wshadow", "-Wconversion",
                        "-Wno-sign-conversion"],
    # The archive's symbols stay inside the extension.
    extra_link_args=[f"-Wl,-rpath,$ORIGIN/{LIBS_DIR}", "-Wl,--exclude-libs,ALL", "-pthread"],
)

setup(version=VERSION, package_dir={"": "src"}, packages=["tsraster"], ext_modules=[extension],
      package_data={"tsraster": ["py.typed", "*.pyi"]}, cmdclass={"build_ext": BuildHostExtension})
