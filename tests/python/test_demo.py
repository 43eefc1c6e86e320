"""Smoke test of the demo pipeline: simulation, echon reconstructions, B-mode
PNG, figures; on a small probe and grid so that it runs in a few seconds."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
import demo  # noqa: E402
import phantom as ph  # noqa: E402


def test_demo_runs_end_to_end_and_finds_the_points(tmp_path, backend):
    probe = ph.Probe(nb_elements=32)
    targets = np.array([[0.0, 12e-3], [2.5e-3, 16e-3]])
    phantom = ph.Phantom(points=targets, cyst_center=(-2e-3, 15e-3), cyst_radius=1.5e-3,
                         speckle_x=(-6e-3, 6e-3), speckle_z=(8e-3, 20e-3),
                         speckle_density=10e6)
    out = tmp_path / "bmode.png"
    cfg = demo.Config(probe=probe, phantom=phantom, angles=3, x_range=(-4e-3, 4e-3),
                      z_range=(9e-3, 19e-3), out=str(out), quiet=True)
    fig = demo.run(cfg)

    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    lam = probe.wavelength
    # every target's envelope peaks where the simulation put it: the echo
    # timing of the simulation and the delay laws of the demo agree
    assert len(fig["points"]) == len(targets)
    for px, pz, mx, mz, lateral, axial in fig["points"]:
        assert abs(mx - px) < lam / 4 and abs(mz - pz) < lam / 4, (px, pz, mx, mz)
        assert 0.5 * lam < lateral < 3 * lam
        assert 0.2 * lam < axial < 2 * lam
    assert fig["cyst_contrast_db"] < 0
    assert fig["rf_iq_correlation"] > 0.9
    # the GPU path runs where it can (the emulated back end) and is skipped,
    # not failed, on a CUDA build without a device
    assert demo.gpu_backend() == backend
    if backend == "emulated":
        assert fig["gpu_rf_agreement"] < 1e-5
        assert fig["gpu_iq_agreement"] < 1e-5
    else:
        assert "gpu_rf_agreement" not in fig


def test_demo_writes_a_relative_out_into_the_current_directory_and_prints_its_full_path(
        tmp_path, monkeypatch, capsys):
    # started from anywhere, the demo must say where the image went
    work = tmp_path / "started here"
    work.mkdir()
    monkeypatch.chdir(work)
    probe = ph.Probe(nb_elements=32)
    phantom = ph.Phantom(points=np.array([[0.0, 12e-3]]), cyst_center=(-2e-3, 15e-3),
                         cyst_radius=1.5e-3, speckle_x=(-6e-3, 6e-3), speckle_z=(8e-3, 20e-3),
                         speckle_density=10e6)
    cfg = demo.Config(probe=probe, phantom=phantom, angles=1, x_range=(-4e-3, 4e-3),
                      z_range=(9e-3, 19e-3), out="bmode.png", gpu=False)
    fig = demo.run(cfg)

    written = work / "bmode.png"
    assert written.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert fig["png"] == str(written)
    reported = [ln.split(None, 2) for ln in capsys.readouterr().out.splitlines()]
    reported = [words[2] for words in reported if words[:2] == ["B-mode", "image"]]
    assert reported == [str(written)]
