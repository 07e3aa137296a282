"""Reading and writing vesmer model files (.vsf) for tests, benchmarks and references.

container: the file layout (header, tables, vocabulary, metadata, tensor data) and
           the weight layouts (q8 panels, f32 column panels).
models:    synthetic transcription ("parakeet-tdt") and diarization ("sortformer")
           models from a seed and a size preset.
broken:    damaged variants of a valid file for error tests.
"""
