"""The version of the quelmarn package: the library's. Written by the build
from project(VERSION) in CMakeLists.txt; edit it there."""
__version__ = "1.1.0"
