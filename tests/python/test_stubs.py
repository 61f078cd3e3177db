"""The type stubs (__init__.pyi) say what the module has: every public name,
and each function's and method's parameters, as the module defines them."""

import ast
import inspect
import os

import moxel


def stubbed():
    """{name: node} of the stub's top level, classes' members as "Class.member"
    (the last of a function's overloads)."""
    with open(os.path.join(os.path.dirname(moxel.__file__), "__init__.pyi")) as stub:
        tree = ast.parse(stub.read())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = node
            for member in node.body:
                if isinstance(member, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    names[f"{node.name}.{member.name}"] = member
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names[node.targets[0].id] = node
    return names


def parameters(function):
    """(name, kind) of each parameter of a stub's function."""
    arguments = function.args
    listed = [(argument.arg, "positional") for argument in arguments.posonlyargs + arguments.args]
    if arguments.vararg:
        listed.append((arguments.vararg.arg, "*"))
    listed += [(argument.arg, "keyword") for argument in arguments.kwonlyargs]
    if arguments.kwarg:
        listed.append((arguments.kwarg.arg, "**"))
    return listed


def runtime_parameters(function):
    kinds = {
        inspect.Parameter.POSITIONAL_ONLY: "positional",
        inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional",
        inspect.Parameter.VAR_POSITIONAL: "*",
        inspect.Parameter.KEYWORD_ONLY: "keyword",
        inspect.Parameter.VAR_KEYWORD: "**",
    }
    return [(name, kinds[parameter.kind]) for name, parameter in inspect.signature(function).parameters.items()]


def test_every_public_name_is_in_the_stubs():
    names = stubbed()
    assert [name for name in moxel.__all__ if name not in names] == []


def test_the_stubs_give_each_function_its_parameters():
    names = stubbed()
    checked = 0
    for name in moxel.__all__:
        value = getattr(moxel, name)
        if inspect.isclass(value) and not issubclass(value, tuple):
            # Its public methods and the protocols it takes part in (with, for, async for).
            members = [(f"{name}.{member}", function) for member, function in vars(value).items()
                       if inspect.isfunction(function)
                       and (not member.startswith("_") or member.startswith("__") and member.endswith("__"))]
        elif inspect.isfunction(value):
            members = [(name, value)]
        else:
            continue
        for qualified, function in members:
            if qualified.endswith(".__init__") and qualified not in names:
                continue  # made by the module (Moxel.subscribe), not by its users
            assert qualified in names, f"{qualified} is not in the stubs"
            assert parameters(names[qualified]) == runtime_parameters(function), qualified
            assert isinstance(names[qualified], ast.AsyncFunctionDef) == inspect.iscoroutinefunction(function), \
                f"{qualified}: async in one and not the other"
            checked += 1
    assert checked > 20
