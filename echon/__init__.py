"""echon: ultrasound delay-and-sum beamforming on the CPU and the GPU.

The compiled modules live under ``echon.core.ext``; the shared library they
use, liblumox, is installed in ``echon/core/lib``.
"""
