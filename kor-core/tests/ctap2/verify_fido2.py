"""Relying-party check of a registration and a sign-in with python-fido2.

Reads one JSON object on standard input:
  {"rp_id", "create_challenge", "credential", "get_challenge", "assertion"}
(challenges and byte members URL-safe base64 without padding) and prints
"OK" or raises.
"""
import json
import sys

from fido2.attestation import Attestation
from fido2.client import ClientData
from fido2.ctap2 import AttestationObject, AuthenticatorData
from fido2.server import Fido2Server
from fido2.utils import websafe_decode


def verify_attestation(att_obj, client_data_hash):
    result = Attestation.for_type(att_obj.fmt)().verify(
        att_obj.att_statement, att_obj.auth_data, client_data_hash
    )
    return result


def main():
    data = json.load(sys.stdin)
    rp_id = data["rp_id"]
    server = Fido2Server(
        {"id": rp_id, "name": "test"},
        attestation="direct",
        verify_attestation=verify_attestation,
    )
    state = {"challenge": data["create_challenge"], "user_verification": "required"}
    cred = data["credential"]
    if cred["type"] != "public-key" or cred["id"] != cred["rawId"]:
        raise ValueError("bad credential members")
    client_data = ClientData(websafe_decode(cred["response"]["clientDataJSON"]))
    att = AttestationObject(websafe_decode(cred["response"]["attestationObject"]))
    auth_data = server.register_complete(state, client_data, att)
    cred_data = auth_data.credential_data
    if cred_data.credential_id != websafe_decode(cred["id"]):
        raise ValueError("credential id differs from the attested one")

    a = data["assertion"]
    state = {"challenge": data["get_challenge"], "user_verification": "required"}
    server.authenticate_complete(
        state,
        [cred_data],
        websafe_decode(a["id"]),
        ClientData(websafe_decode(a["response"]["clientDataJSON"])),
        AuthenticatorData(websafe_decode(a["response"]["authenticatorData"])),
        websafe_decode(a["response"]["signature"]),
    )
    print("OK")


if __name__ == "__main__":
    main()
