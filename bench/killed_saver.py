"""A saver that writes whole-pipeline saves in a loop until it is killed, for the kill -9 checks
of the weights benchmark and the restore tests. Every part of save i carries i: the MLP, the
Transformer, the LSTM and the state, so a restore that mixes two saves shows.

usage: killed_saver.py DB LSTM_HIDDEN VOCAB D_MODEL HEADS CLASSES MLP_INPUTS ROUNDS
"""
import sys
import threading

import numpy as np

import CorvantisIntegratedModule as cim


class Pipe:
    knn_tf = None

    def __init__(self):
        self._memory_lock = threading.RLock()


def main(db, hidden, vocab, d_model, heads, classes, inputs, rounds):
    p = Pipe()
    p.network_model = cim.LSTMNetwork(p, 3, hidden, 2, 0)
    p.network_model.forward(np.ones((5, 3)))
    p.lstm_engine = None
    p.model2 = cim.Transformer(vocab, d_model=d_model, n_heads=heads, num_classes=classes)
    p.model3 = cim.MLP.from_sizes(inputs, [64], classes)
    p.model3.forward(np.ones((2, inputs)))  # builds every layer
    p.memory = {"MW": (np.ones((2, 4)), np.eye(classes)[:2])}
    store = cim.ModelStorage(p, "mem", db)
    for i in range(rounds):
        p.model3.layers[0].W = np.full((inputs, 64), float(i))
        p.model2.W_o = np.full_like(p.model2.W_o, float(i))
        p.network_model.by = np.full_like(p.network_model.by, float(i))
        p.memory["round"] = i
        store.save_weights("mem", "Pipeline")
        print("saved", i, file=sys.stderr, flush=True)


if __name__ == "__main__":
    main(sys.argv[1], *map(int, sys.argv[2:9]))
