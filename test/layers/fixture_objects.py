"""Objects of the small source fixtures that the checks of the built tree
are tried on: each source is compiled once into the scratch directory and
its object shared by every case that uses the same text."""
import hashlib
import os
import subprocess


def compile_once(cxx, flags, work, text, cache):
    """The object of a source, compiled with the given flags once for all
    the cases that share it."""
    if text not in cache:
        name = hashlib.sha1(text.encode()).hexdigest()[:12]
        src = os.path.join(work, "objects", name + ".cpp")
        os.makedirs(os.path.dirname(src), exist_ok=True)
        with open(src, "w") as f:
            f.write(text)
        cache[text] = src[:-4] + ".o"
        subprocess.run([cxx, *flags, "-c", src, "-o", cache[text]], check=True)
    return cache[text]
