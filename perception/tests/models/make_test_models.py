#!/usr/bin/python3
"""Writes tiny YOLOv8-shaped ONNX graphs for the inference tests, with OpenVINO-style envelopes.

Outputs are driven by the convolution biases (zero weights), so every anchor carries the same
values and the tests know exactly what a model answers.
usage: make_test_models.py <output folder> <pattern keypoints file>
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def conv_graph(name, batch, height, width, bias, kernel, flatten, dynamic_batch=False, dynamic_anchors=False):
    channels = len(bias)
    n = "N" if dynamic_batch else batch
    inp = helper.make_tensor_value_info("images", TensorProto.FLOAT, [n, 3, height, width])
    weights = numpy_helper.from_array(np.zeros((channels, 3, kernel[0], kernel[1]), np.float32), "w")
    b = numpy_helper.from_array(np.array(bias, np.float32), "b")
    nodes = [helper.make_node("Conv", ["images", "w", "b"], ["features"], kernel_shape=list(kernel),
                              strides=list(kernel))]
    inits = [weights, b]
    gh, gw = height // kernel[0], width // kernel[1]
    if flatten:
        nodes.append(helper.make_node("Flatten", ["features"], ["output0"], axis=1))
        out_dims = [n, channels]
    else:
        # A dynamic export declares its anchor count symbolic: it is known after a run only.
        anchors = -1 if dynamic_anchors else gh * gw
        inits.append(numpy_helper.from_array(np.array([batch, channels, anchors], np.int64), "shape"))
        nodes.append(helper.make_node("Reshape", ["features", "shape"], ["output0"]))
        out_dims = [n, channels, "anchors" if dynamic_anchors else gh * gw]
    out = helper.make_tensor_value_info("output0", TensorProto.FLOAT, out_dims)
    graph = helper.make_graph(nodes, name, [inp], [out], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model.SerializeToString()


def hand_graph(name, height, width):
    """Two classes, 21 keypoints, one anchor: the right hand (class 0) whose wrist x runs from 50 to
    430 px with the image's mean grey level, at y = 300."""
    channels = 4 + 2 + 21 * 3
    bias = np.zeros(channels, np.float32)
    bias[0:4] = [240.0, 320.0, 100.0, 100.0]
    bias[4:6] = [0.9, 0.1]
    bias[6:9] = [50.0, 300.0, 0.9]
    weights = np.zeros((channels, 3, 1, 1), np.float32)
    weights[6, :, 0, 0] = 380.0 / 3.0  # the three planes each hold grey / 255
    inp = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, height, width])
    nodes = [helper.make_node("GlobalAveragePool", ["images"], ["mean"]),
             helper.make_node("Conv", ["mean", "w", "b"], ["features"], kernel_shape=[1, 1]),
             helper.make_node("Reshape", ["features", "shape"], ["output0"])]
    inits = [numpy_helper.from_array(weights, "w"), numpy_helper.from_array(bias, "b"),
             numpy_helper.from_array(np.array([1, channels, 1], np.int64), "shape")]
    out = helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, channels, 1])
    graph = helper.make_graph(nodes, name, [inp], [out], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model.SerializeToString()


def pattern_graph(name, keypoints):
    """The screen pattern: one class, 30 keypoints at the given pixels of a 640 x 480 image, one
    anchor whose box encloses them."""
    xs = [k[0] for k in keypoints]
    ys = [k[1] for k in keypoints]
    box = [(min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2, max(xs) - min(xs), max(ys) - min(ys)]
    bias = box + [0.9]
    for x, y in keypoints:
        bias += [x, y, 0.99]
    return conv_graph(name, 1, 480, 640, bias, (480, 640), False)


def pooled_graph(name, height, width, bias, grey_weights, flatten):
    """Any input size: the image's mean per plane drives a 1 x 1 convolution. `grey_weights` maps a
    channel to the amount its value rises from black (0) to white (1)."""
    channels = len(bias)
    weights = np.zeros((channels, 3, 1, 1), np.float32)
    for channel, amount in grey_weights.items():
        weights[channel, :, 0, 0] = amount / 3.0  # the three planes each hold grey / 255
    inp = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, height, width])
    nodes = [helper.make_node("GlobalAveragePool", ["images"], ["mean"]),
             helper.make_node("Conv", ["mean", "w", "b"], ["features"], kernel_shape=[1, 1])]
    inits = [numpy_helper.from_array(weights, "w"), numpy_helper.from_array(np.array(bias, np.float32), "b")]
    if flatten:
        nodes.append(helper.make_node("Flatten", ["features"], ["output0"], axis=1))
        out_dims = [1, channels]
    else:
        inits.append(numpy_helper.from_array(np.array([1, channels, 1], np.int64), "shape"))
        nodes.append(helper.make_node("Reshape", ["features", "shape"], ["output0"]))
        out_dims = [1, channels, 1]
    out = helper.make_tensor_value_info("output0", TensorProto.FLOAT, out_dims)
    graph = helper.make_graph(nodes, name, [inp], [out], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model.SerializeToString()


def write(folder, stem, data):
    with open(os.path.join(folder, stem + ".onnx"), "wb") as f:
        f.write(data)
    with open(os.path.join(folder, stem + ".bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(folder, stem + ".xml"), "w") as f:
        f.write('<?xml version="1.0"?>\n<net name="%s" format="onnx" weights="%s.bin"/>\n' % (stem, stem))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    box = [20.0, 30.0, 16.0, 20.0]
    # Detector: 64 x 48 input, two classes, 48 anchors.
    write(folder, "det", conv_graph("det", 1, 64, 48, box + [0.9, 0.1], (8, 8), False))
    # Classifiers: scores (0.1, 0.7, 0.2); a batch-2 form.
    write(folder, "cls", conv_graph("cls", 1, 64, 48, [0.1, 0.7, 0.2], (64, 48), True))
    write(folder, "cls2", conv_graph("cls2", 2, 64, 48, [0.1, 0.7, 0.2], (64, 48), True))
    # Pose: one class, two keypoints (x, y, score each).
    pose = box + [0.8] + [10.0, 12.0, 0.9, 24.0, 36.0, 0.4]
    write(folder, "pose", conv_graph("pose", 1, 64, 48, pose, (8, 8), False))
    write(folder, "pose2", conv_graph("pose2", 2, 64, 48, pose, (8, 8), False))
    write(folder, "posedyn", conv_graph("posedyn", 1, 64, 48, pose, (8, 8), False, dynamic_anchors=True))
    write(folder, "pose640", conv_graph("pose640", 1, 640, 480, pose, (32, 32), False))
    write(folder, "pose2d", conv_graph("pose2d", 1, 64, 48, [0.1, 0.2], (64, 48), True))
    write(folder, "hand", hand_graph("hand", 640, 480))
    with open(sys.argv[2]) as f:
        keypoints = [tuple(float(v) for v in line.split()) for line in f if line.strip()]
    write(folder, "pattern", pattern_graph("pattern", keypoints))
    # Scene classifier, six classes (airplane, bus, car, lightrail, other, railway): "bus" leads with
    # 0.9; "other" is 0.005 on a black frame and rises by 1 towards white.
    write(folder, "scene", pooled_graph("scene", 640, 480, [0.05, 0.9, 0.02, 0.01, 0.005, 0.015], {4: 1.0}, True))
    # Person pose, one anchor, 17 keypoints: nose (240, 300), ears (220, 290) and (260, 290),
    # shoulders (200, 380) and (280, 380), the rest at (240, 450); every keypoint 0.9.
    person = [240.0, 360.0, 160.0, 320.0, 0.9]
    points = [(240, 300), (230, 295), (250, 295), (220, 290), (260, 290), (200, 380), (280, 380)]
    points += [(240, 450)] * 10
    for x, y in points:
        person += [float(x), float(y), 0.9]
    write(folder, "person", pooled_graph("person", 640, 480, person, {}, False))
    # Declared [-1, 3, 4, 4].
    write(folder, "dyn", conv_graph("dyn", 1, 4, 4, [0.5, 0.25], (4, 4), True, dynamic_batch=True))


if __name__ == "__main__":
    main()
